// File-system hooks of the payload SDK on C streams and directory streams. Paths pass through the
// path root.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// fopen with the mode text; the handle is the stream. 227 for a NULL name, mode or handle, 236 when
// the file cannot be opened.
T_DjiReturnCode Osal_FileOpen(const char *fileName, const char *fileMode, T_DjiFileHandle *fileObj);
// fclose / fflush: 227 for NULL, 236 on failure.
T_DjiReturnCode Osal_FileClose(T_DjiFileHandle fileObj);
T_DjiReturnCode Osal_FileSync(T_DjiFileHandle fileObj);
// len single bytes; the count in realLen. 227 for a NULL argument or len 0.
T_DjiReturnCode Osal_FileWrite(T_DjiFileHandle fileObj, const uint8_t *buf, uint32_t len, uint32_t *realLen);
T_DjiReturnCode Osal_FileRead(T_DjiFileHandle fileObj, uint8_t *buf, uint32_t len, uint32_t *realLen);
// Seeks from the start; 227 for NULL, 236 on failure.
T_DjiReturnCode Osal_FileSeek(T_DjiFileHandle fileObj, uint32_t offset);
T_DjiReturnCode Osal_DirOpen(const char *filePath, T_DjiDirHandle *dirObj);
T_DjiReturnCode Osal_DirClose(T_DjiDirHandle dirObj);
// The next entry's name and whether it is a directory; 236 at the end.
T_DjiReturnCode Osal_DirRead(T_DjiDirHandle dirObj, T_DjiFileInfo *fileInfo);
// mkdir with mode 0700; 236 when it fails.
T_DjiReturnCode Osal_Mkdir(const char *filePath);
// A path ending in "/" is removed with rmdir, any other with unlink. 0 when it is gone or was
// missing, 236 when it could not be removed, 227 for NULL.
T_DjiReturnCode Osal_Unlink(const char *filePath);
T_DjiReturnCode Osal_Rename(const char *oldFilePath, const char *newFilePath);
// Size, and the modification time (local) in the creation-time fields; the modification-time fields
// stay unfilled. 236 when stat or localtime fails.
T_DjiReturnCode Osal_Stat(const char *filePath, T_DjiFileInfo *fileInfo);
