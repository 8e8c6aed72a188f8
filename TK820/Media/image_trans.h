// Image transmission: the thread that pushes every saved capture group of the picture folders to the
// host through the file push, folder by folder and group by group, and keeps its progress in the
// settings database so that a restart resumes where it stopped.
#pragma once

#include <cstdint>

// Progress: set folder number, next set group, ref folder number, next ref group (groups count from
// 1), stored under "TransSetNum", "TransSetImageNum", "TransRefNum" and "TransRefImageNum".
extern uint32_t transmitTag[4];

// sendImageFile results beside 0 (handed to the file push).
constexpr int IMAGE_SEND_NO_BLOCK = -1;   // no pool block within 50 tries
constexpr int IMAGE_SEND_NO_FILE = -2;    // cannot be opened (or is no regular file, or shrank while read)
constexpr int IMAGE_SEND_PAUSED = -3;     // the trigger is paused for a storage format
constexpr int IMAGE_SEND_TOO_LARGE = -4;  // larger than the file push takes: logged and skipped
constexpr int IMAGE_SEND_TOO_SMALL = -5;  // smaller than the file push takes: logged and skipped

// Starts imageTransmitThread (joinable, never joined): 0, or -1 when it cannot be created.
int startImageTransmitThread();
void *imageTransmitThread(void *arg);

// Runs one pass of the thread (what it does every 2 s): sends what the progress says is due and
// stores the progress after each group. Tests drive the passes through it.
void imageTransmitPass();

// Reads the file at path (a board path) whole into a pool block and queues it for the host under its
// name from "IMG_" on: 0; IMAGE_SEND_NO_BLOCK, IMAGE_SEND_NO_FILE, IMAGE_SEND_PAUSED,
// IMAGE_SEND_TOO_LARGE or IMAGE_SEND_TOO_SMALL. imageType 0 takes a band-file block, 1 an RGB block;
// a band file that outgrows its block goes in an RGB block, posted as type 1. NULL path:
// IMAGE_SEND_NO_FILE.
int sendImageFile(char *path, uint8_t imageType);

// Sends the grey-board shots of the current set folder; always 0.
int transmitGreyImage();

// Stores the host's progress (folder and next group of each kind, as transmitTag), all four or none,
// making missing rows first as a pass does. 0, or -1 when they are not stored.
int storeTransmitTags(const uint32_t (&tags)[4]);

// Stores the progress of the set folder (type 0) or the ref folder (type 1), folder first.
void writeTransmitTag(uint32_t folderNum, uint32_t imageNum, uint32_t type);

// Entries of directory (a board path) not beginning with '.' whose name contains key and, with
// exclude not NULL, not exclude; -1 when the directory cannot be opened or directory or key is NULL.
int countFilesContain(const char *directory, const char *key, const char *exclude);
// Raw groups (first band's "_%dnm.tif", grey-board shots excluded), reflectance groups (first band's
// "_%dnm.jpg") and whole grey-board groups (the last band's file there) of a folder; -1 on failure.
int getTifImageNum(const char *directory);
int getRefImageNum(const char *directory);
int getGreyImageNum(const char *directory);

// Forgets what the thread knows of the medium (that the current folder's grey-board shots were sent,
// the folders' bases), as at start, for a medium that was cleared. Taken by the next pass, so a call
// from another thread while a pass sends the shots is not lost.
void resetImageTransmitState();
