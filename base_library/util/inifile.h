// INI-style text files of both programs (calibration and parameter files): a whole file is read into
// a caller buffer, and keys are found in it by section and key prefix. No state is kept.
#pragma once

// Size of the buffer a caller hands to load_ini_file; a file must hold fewer characters than this.
constexpr int INI_FILE_MAX_SIZE = 9216;

// Reads the file into buf (at least INI_FILE_MAX_SIZE bytes) up to its end or a byte 0xFF, terminates
// the text and stores its length: 1. 0 when the file cannot be opened, -1 when it holds
// INI_FILE_MAX_SIZE characters or more (size 0 in both cases).
int load_ini_file(const char *file, char *buf, int *buf_size);

// Finds key in section within the terminated text buf. A section matches when the requested name begins
// with its header; a key line matches when it begins with the key, so the first line wins. 1 when found,
// with the offsets of the section's "[" and end, the key line's start and its "=", and the value's
// start and end (exclusive); 0 when not found, with the first matching section (or -1s) and key -1s.
int parse_file(const char *section, const char *key, const char *buf, int *sec_s, int *sec_e, int *key_s,
               int *key_e, int *value_s, int *value_e);

// Copies the key's value, cut to size - 1 characters, into value (cleared first): 1. Not found: the
// default (cut the same way) when one is given, value untouched otherwise: 0.
int read_profile_string(const char *section, const char *key, char *value, int size, const char *default_value,
                        const char *buf);

// The value (at most 31 characters) as a decimal, floating-point or base-16 number; the default when
// the key is absent.
int read_profile_int(const char *section, const char *key, int default_value, const char *buf);
double read_profile_double(const char *section, const char *key, int default_value, const char *buf);
int read_profile_hex(const char *section, const char *key, int default_value, const char *buf);

// Rewrites the file with the key set: replaced, inserted after its section's header, or appended in a
// new section; a missing file is made. The new text replaces the file at once (written beside it, then
// renamed over it). 1; 0 when the file cannot be read whole (too large, not a plain file, or a byte
// 0xFF before its end) or written, and the file is then left as it was.
int write_profile_string(const char *section, const char *key, const char *value, const char *file);
