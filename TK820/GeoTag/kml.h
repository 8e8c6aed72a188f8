// The capture track of a picture folder: "trigger.kml", one coordinates line per capture inside a
// single extruded line string, rewritten whole and synced on every capture.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// One lock for every folder's track: creation, reading and rewriting each hold it.
extern pthread_mutex_t WriteKmlLock;

// The text of a new track file (950 bytes).
extern const char kKmlTemplate[];
extern const size_t kKmlTemplateSize;
// Longest track file that still takes a point, in characters.
constexpr size_t KML_FILE_MAX_CHARS = 153599;

// Initialises WriteKmlLock; called once by the picture thread before anything else here. 0.
int initKmlFilelock();

// Writes the template as "%s/trigger.kml" in the folder path (a board path), replacing any file
// there. 0; -1 when the file cannot be written ("initKmlFile() Open the kml file error!").
int initKmlFile(const char *path);

// 0 when the folder's track exists, creating it when missing ("kml file does not exist, rebuild");
// -1 when it is still missing.
int checkKmlfile(const char *path);

// Adds one point before the closing coordinates tag: longitude and latitude in 1e-7 degree, altitude
// in metres. The new text replaces the old one by rename, so the file is always one or the other. 0;
// -1 when the file is missing, unreadable, holds no closing coordinates tag, is longer than
// KML_FILE_MAX_CHARS, cannot be rewritten, or a 1 MiB pool block is not available. The caller ignores
// the result.
int addCoordinate2Kml(const char *path, int32_t longitude, int32_t latitude, float altitude);
