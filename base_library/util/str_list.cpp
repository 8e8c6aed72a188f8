// Packed string list.
#include "util/str_list.h"

#include <cstdlib>
#include <cstring>

int listInit(strList *list, int capacity, int maxSize) {
    if (list == nullptr) return -1;
    *list = {};
    // The list was zeroed just above, so after a refused size it reads as empty, and listAdd
    // rejects it because buf is null.
    if (capacity < 1 || maxSize < 1) return -1;
    list->buf = static_cast<char *>(malloc(static_cast<size_t>(capacity)));
    list->lens = static_cast<uint8_t *>(calloc(static_cast<size_t>(maxSize), 1));
    // If either allocation fails, listDestroy frees the other and zeroes the list again.
    if (list->buf == nullptr || list->lens == nullptr) {
        listDestroy(list);
        return -1;
    }
    list->capacity = capacity;
    list->maxSize = maxSize;
    return 0;
}

int listAdd(strList *list, const char *item) {
    if (list == nullptr || list->buf == nullptr || item == nullptr) return -1;
    size_t len = strlen(item);
    // The 255 cap keeps every length within its one byte. The byte test compares len with the free
    // space, capacity - used.
    if (len > 255 || list->size >= list->maxSize || len > static_cast<size_t>(list->capacity - list->used))
        return -1;
    memcpy(list->buf + list->used, item, len);
    list->lens[list->size++] = static_cast<uint8_t>(len);
    list->used += static_cast<int>(len);
    return 0;
}

int listGet(const strList *list, int pos, char *out, int outSize) {
    if (list == nullptr || out == nullptr || pos < 0 || pos >= list->size) return -1;
    int offset = 0;
    // No offsets are stored, so an item's start is the sum of the lengths before it. For example,
    // item 2 after items of 3 and 5 characters starts at byte 8. Each lookup is therefore linear
    // in pos.
    for (int i = 0; i < pos; ++i) offset += list->lens[i];
    int len = list->lens[pos];
    // Room is needed for the terminator: an item of 5 characters needs an outSize of at least 6.
    if (len >= outSize) return -1;
    memcpy(out, list->buf + offset, static_cast<size_t>(len));
    out[len] = '\0';
    return len;
}

void listReset(strList *list) {
    if (list == nullptr) return;
    list->size = 0;
    list->used = 0;
}

void listDestroy(strList *list) {
    if (list == nullptr) return;
    free(list->buf);
    free(list->lens);
    *list = {};
}
