// File-system hooks on C streams and directory streams.
#include "psdk_common/osal_fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "util/zel_path.h"

// The FILE pointer itself becomes the handle, which Osal_FileClose, Osal_FileSync, Osal_FileWrite,
// Osal_FileRead and Osal_FileSeek cast back. On any failure *fileObj is left as it was.
T_DjiReturnCode Osal_FileOpen(const char *fileName, const char *fileMode, T_DjiFileHandle *fileObj) {
    if (fileName == nullptr || fileMode == nullptr || fileObj == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The mapped path is a temporary std::string. Its c_str() stays valid only until fopen
    // returns, so it must not be kept.
    FILE *f = fopen(zelPath(fileName).c_str(), fileMode);
    if (f == nullptr) return DJI_RC_SYSTEM_ERROR;
    *fileObj = f;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_FileClose(T_DjiFileHandle fileObj) {
    if (fileObj == nullptr) return DJI_RC_INVALID_PARAMETER;
    // By the C standard the stream is gone after fclose whatever it returns, so the handle must
    // not be used again after either result.
    return fclose(static_cast<FILE *>(fileObj)) == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_FileSync(T_DjiFileHandle fileObj) {
    if (fileObj == nullptr) return DJI_RC_INVALID_PARAMETER;
    return fflush(static_cast<FILE *>(fileObj)) == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

// A short write still returns success. The caller finds it by comparing realLen with len.
T_DjiReturnCode Osal_FileWrite(T_DjiFileHandle fileObj, const uint8_t *buf, uint32_t len, uint32_t *realLen) {
    if (fileObj == nullptr || buf == nullptr || realLen == nullptr || len == 0)
        return DJI_RC_INVALID_PARAMETER;
    *realLen = static_cast<uint32_t>(fwrite(buf, 1, len, static_cast<FILE *>(fileObj)));
    return DJI_RC_SUCCESS;
}

// A realLen below len means end of file or a read error; both return success, and at end of file
// realLen is 0.
T_DjiReturnCode Osal_FileRead(T_DjiFileHandle fileObj, uint8_t *buf, uint32_t len, uint32_t *realLen) {
    if (fileObj == nullptr || buf == nullptr || realLen == nullptr || len == 0)
        return DJI_RC_INVALID_PARAMETER;
    *realLen = static_cast<uint32_t>(fread(buf, 1, len, static_cast<FILE *>(fileObj)));
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_FileSeek(T_DjiFileHandle fileObj, uint32_t offset) {
    if (fileObj == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The offset is always absolute, counted from the start of the file; there is no relative
    // seek.
    return fseek(static_cast<FILE *>(fileObj), static_cast<long>(offset), SEEK_SET) == 0
               ? DJI_RC_SUCCESS
               : DJI_RC_SYSTEM_ERROR;
}

// The DIR pointer is the handle that Osal_DirRead and Osal_DirClose cast back.
T_DjiReturnCode Osal_DirOpen(const char *filePath, T_DjiDirHandle *dirObj) {
    if (filePath == nullptr || dirObj == nullptr) return DJI_RC_INVALID_PARAMETER;
    DIR *d = opendir(zelPath(filePath).c_str());
    if (d == nullptr) return DJI_RC_SYSTEM_ERROR;
    *dirObj = d;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_DirClose(T_DjiDirHandle dirObj) {
    if (dirObj == nullptr) return DJI_RC_INVALID_PARAMETER;
    return closedir(static_cast<DIR *>(dirObj)) == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_DirRead(T_DjiDirHandle dirObj, T_DjiFileInfo *fileInfo) {
    if (dirObj == nullptr || fileInfo == nullptr) return DJI_RC_INVALID_PARAMETER;
    dirent *e = readdir(static_cast<DIR *>(dirObj));
    // readdir gives null both at the end of the directory and on error, so the caller cannot tell
    // the two apart.
    if (e == nullptr) return DJI_RC_SYSTEM_ERROR;
    // An entry whose type the file system does not report (DT_UNKNOWN) reads as not a directory.
    // The "." and ".." entries are passed through like any other.
    fileInfo->isDir = e->d_type == DT_DIR;
    // Only the bare entry name is stored, cut to fit and always terminated. Size and times are not
    // filled here.
    snprintf(fileInfo->path, sizeof fileInfo->path, "%s", e->d_name);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_Mkdir(const char *filePath) {
    if (filePath == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The effective mode is 0700 less the umask. mkdir is not recursive, so the parent must exist,
    // and an existing directory is a failure.
    return mkdir(zelPath(filePath).c_str(), 0700) == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_Unlink(const char *filePath) {
    if (filePath == nullptr) return DJI_RC_INVALID_PARAMETER;
    std::string path = zelPath(filePath);
    // For example, "logs/" goes to rmdir while "logs" goes to unlink, which fails on a directory.
    bool isDirPath = !path.empty() && path.back() == '/';
    // errno is read only when the call failed, because the check against r == 0 short-circuits
    // first.
    int r = isDirPath ? rmdir(path.c_str()) : unlink(path.c_str());
    // Removing what is already gone is no failure; anything else the SDK must hear about.
    return r == 0 || errno == ENOENT ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_Rename(const char *oldFilePath, const char *newFilePath) {
    if (oldFilePath == nullptr || newFilePath == nullptr) return DJI_RC_INVALID_PARAMETER;
    // Both paths pass through the path root. Under POSIX an existing target is replaced.
    return rename(zelPath(oldFilePath).c_str(), zelPath(newFilePath).c_str()) == 0 ? DJI_RC_SUCCESS
                                                                                   : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_Stat(const char *filePath, T_DjiFileInfo *fileInfo) {
    if (filePath == nullptr || fileInfo == nullptr) return DJI_RC_INVALID_PARAMETER;
    struct stat st {};
    tm t{};
    // The time is the modification time, broken down in the local time zone.
    if (stat(zelPath(filePath).c_str(), &st) != 0 || localtime_r(&st.st_mtime, &t) == nullptr)
        return DJI_RC_SYSTEM_ERROR;
    fileInfo->size = static_cast<uint32_t>(st.st_size);
    // The year counts from 1980. For example, 2024 gives tm_year 124, and 124 + 1900 - 1980 = 44.
    // tm_mon is 0-based, hence the + 1 below.
    fileInfo->createTime.year = static_cast<uint16_t>(t.tm_year + 1900 - 1980);
    fileInfo->createTime.month = static_cast<uint8_t>(t.tm_mon + 1);
    fileInfo->createTime.day = static_cast<uint8_t>(t.tm_mday);
    fileInfo->createTime.hour = static_cast<uint8_t>(t.tm_hour);
    fileInfo->createTime.minute = static_cast<uint8_t>(t.tm_min);
    fileInfo->createTime.second = static_cast<uint8_t>(t.tm_sec);
    return DJI_RC_SUCCESS;
}
