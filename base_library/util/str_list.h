// A list of short strings packed one after the other into one buffer, without terminators, with a
// byte of length per item: compact storage for many names of under 256 characters.
#pragma once

#include <cstdint>

struct strList {
    char *buf;        // capacity bytes of packed text
    int capacity;
    uint8_t *lens;    // length of each item, maxSize entries
    int maxSize;
    int size;         // items stored
    int used;         // bytes of buf in use
};

// Allocates the buffers. 0, or -1 for bad sizes or when memory runs out (the list is then empty).
int listInit(strList *list, int capacity, int maxSize);

// Appends item. 0; -1 when it has 256 characters or more, or the list is full (items or bytes).
int listAdd(strList *list, const char *item);

// Copies item pos, terminated, into out (outSize bytes). Its length, or -1 for a position outside
// the list or an item that does not fit.
int listGet(const strList *list, int pos, char *out, int outSize);

// Forgets every item and keeps the buffers.
void listReset(strList *list);

// Frees the buffers; the list is empty afterwards.
void listDestroy(strList *list);
