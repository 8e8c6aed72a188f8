// Small text helpers: base-60 digits for compact names, splitting, integer tests and trimming.
#pragma once

#include <cstdint>

// One base-60 digit: 0-9 as '0'-'9', 10-35 as 'A'-'Z', 36-59 as 'a'-'x'; anything larger as '0'.
char toSixtyRadix(uint8_t n);

// Cuts str in place at any of the delimiter characters into at most maxNum - 1 non-empty pieces,
// stored in array and followed by NULL. The number of pieces plus 1.
int split(char **array, int maxNum, char *str, const char *delimeter);

// 0 when str is a non-empty run of decimal digits, else -1 (NULL included).
int isInt(char *str);

// The leading decimal number of str (sign allowed); 0 when there is none or str is NULL.
int str2int(char *str);

// Removes leading and trailing white space in place; returns str.
char *trim(char *str);
