// Text dumps of IFD tables for debugging, with the tag names of the EXIF, GPS and interoperability
// directories.
#pragma once

#include <cstdint>

#include "image_metadata/exif_ifd.h"

// Name of a tag in a directory of that type, or "Unknown".
const char *getTagName(int ifdType, uint16_t tagId);

// 0 (the default) dumps at most 8 values per tag; any other value dumps every value and the IFD's
// offset, length and next-IFD offset. Library-wide.
void setVerbose(int verbose);

// Appends the dump of one IFD ("\n{%s IFD}" and one line per tag) to the malloc'd string *pp (NULL
// starts one) and returns it; NULL with *pp unchanged when memory runs out or an argument is NULL.
char *getIfdTableDump(void *pIfd, char **pp);

// Print the dump of one IFD, or of every IFD of an array, to standard output. NULL prints nothing.
void dumpIfdTable(void *pIfd);
void dumpIfdTableArray(void **ifdArray);
