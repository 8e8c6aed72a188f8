// The capture track of a picture folder: "trigger.kml", one coordinates line per capture inside a
// single extruded line string, rewritten whole and synced on every capture.
#include "GeoTag/kml.h"

#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "util/zel_path.h"

using namespace tk820;

pthread_mutex_t WriteKmlLock = PTHREAD_MUTEX_INITIALIZER;

const char kKmlTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
    "  <Document>\n"
    "    <name>Paths</name>\n"
    "    <description>Examples of paths. Note that the tessellate tag is by default\n"
    "      set to 0. If you want to create tessellated lines, they must be authored\n"
    "      (or edited) directly in KML.</description>\n"
    "    <Style id=\"yellowLineGreenPoly\">\n"
    "      <LineStyle>\n"
    "        <color>7f00ffff</color>\n"
    "        <width>4</width>\n"
    "      </LineStyle>\n"
    "      <PolyStyle>\n"
    "        <color>7f00ff00</color>\n"
    "      </PolyStyle>\n"
    "    </Style>\n"
    "    <Placemark>\n"
    "      <name>Absolute Extruded</name>\n"
    "      <description>Transparent green wall with yellow outlines</description>\n"
    "      <styleUrl>#yellowLineGreenPoly</styleUrl>\n"
    "      <LineString>\n"
    "        <extrude>1</extrude>\n"
    "        <tessellate>1</tessellate>\n"
    "        <altitudeMode>absolute</altitudeMode>\n"
    "        <coordinates>\n"
    "        </coordinates>\n"
    "      </LineString>\n"
    "    </Placemark>\n"
    "  </Document>\n"
    "</kml>\n";
const size_t kKmlTemplateSize = sizeof kKmlTemplate - 1;
static_assert(sizeof kKmlTemplate - 1 == 950);

namespace {

constexpr uint32_t kBlockSize = 1048576;
static_assert(KML_FILE_MAX_CHARS + 128 < kBlockSize);

struct KmlLock {
    KmlLock() { pthread_mutex_lock(&WriteKmlLock); }
    ~KmlLock() { pthread_mutex_unlock(&WriteKmlLock); }
    KmlLock(const KmlLock &) = delete;
    KmlLock &operator=(const KmlLock &) = delete;
};

// The host paths of the track and of the file its new text is written to first. The temporary
// name starts with a dot and carries no "_%dnm" or "_RGB", so no picture counter of the folder
// ever takes it for a picture. False when a path does not fit.
struct KmlPaths {
    char file[256];
    char temp[256];
    char dir[256];
};

bool kmlPaths(const char *folder, KmlPaths &p) {
    if (folder == nullptr) return false;
    char board[256];
    int n = snprintf(board, sizeof board, "%s/trigger.kml", folder);
    if (n < 0 || static_cast<size_t>(n) >= sizeof board || zelRootPath(p.file, sizeof p.file, board) != 0) return false;
    n = snprintf(board, sizeof board, "%s/.trigger.kml.tmp", folder);
    if (n < 0 || static_cast<size_t>(n) >= sizeof board || zelRootPath(p.temp, sizeof p.temp, board) != 0) return false;
    return zelRootPath(p.dir, sizeof p.dir, folder) == 0;
}

bool writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t w = write(fd, data, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// Writes text to the temporary file, syncs it and renames it over the track, then syncs the folder
// so that the rename itself reaches the medium. A failure leaves the old track as it was.
bool replaceKml(const KmlPaths &p, const char *text, size_t len) {
    const int fd = open(p.temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text, len) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(p.temp, p.file) != 0) {
        unlink(p.temp);
        return false;
    }
    const int dfd = open(p.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Where the point goes: the start of the line holding the first closing tag named exactly
// "coordinates"; -1 when there is none.
long insertionPoint(const char *text, size_t len) {
    constexpr std::string_view kName = "coordinates";
    for (size_t i = 0; i + 1 < len; ++i) {
        if (text[i] != '<' || text[i + 1] != '/') continue;
        const void *gt = memchr(text + i + 2, '>', len - i - 2);
        if (gt == nullptr) return -1;
        const std::string_view name(text + i + 2, static_cast<const char *>(gt) - (text + i + 2));
        if (name != kName) continue;
        size_t start = i;
        while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
        return static_cast<long>(start);
    }
    return -1;
}

}  // namespace

int initKmlFilelock() {
    return pthread_mutex_init(&WriteKmlLock, nullptr) == 0 ? 0 : -1;
}

int initKmlFile(const char *path) {
    KmlPaths p;
    KmlLock lock;
    if (!kmlPaths(path, p) || !replaceKml(p, kKmlTemplate, kKmlTemplateSize)) {
        printf("initKmlFile() Open the kml file error!\n");
        return -1;
    }
    return 0;
}

int checkKmlfile(const char *path) {
    KmlPaths p;
    if (!kmlPaths(path, p)) return -1;
    if (access(p.file, F_OK) == 0) return 0;
    initKmlFile(path);
    kx_printf(KX_LOG_WARNIG, "kml file does not exist, rebuild\n");
    return access(p.file, F_OK) == 0 ? 0 : -1;
}

int addCoordinate2Kml(const char *path, int32_t longitude, int32_t latitude, float altitude) {
    if (checkKmlfile(path) != 0) {
        kx_printf(KX_LOG_WARNIG, "kml file does not exist\n");
        return -1;
    }
    KmlPaths p;
    if (!kmlPaths(path, p)) return -1;
    char *in = static_cast<char *>(memp_calloc(MEMP_1M));
    char *out = static_cast<char *>(memp_calloc(MEMP_1M));
    struct Blocks {
        char *in, *out;
        ~Blocks() {
            memp_free(MEMP_1M, in);
            memp_free(MEMP_1M, out);
        }
    } blocks{in, out};
    if (in == nullptr || out == nullptr) {
        kx_printf(KX_LOG_WARNIG, "addCoordinate2Kml memp malloc failed\n");
        return -1;
    }
    size_t len = 0;
    bool opened = false, tooBig = false;
    {
        KmlLock lock;
        if (FILE *f = fopen(p.file, "rb")) {
            opened = true;
            for (int c; (c = fgetc(f)) != EOF;) {
                if (len == KML_FILE_MAX_CHARS) {
                    tooBig = true;
                    break;
                }
                in[len++] = static_cast<char>(c);
            }
            fclose(f);
        }
    }
    if (tooBig) {
        printf("kml file too big\n");
        return -1;
    }
    const long at = opened && len > 0 ? insertionPoint(in, len) : -1;
    if (at < 0) {
        kx_printf(KX_LOG_WARNIG, "parse the kml file error!\n");
        return -1;
    }
    char line[128];
    const int n = snprintf(line, sizeof line, "        %lf,%lf,%.1f\n", longitude / 10000000.0, latitude / 10000000.0,
                           static_cast<double>(altitude));
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return -1;
    // The rest is copied from the start of the tag's line, so a hand-edited indentation neither
    // repeats nor loses characters.
    const size_t head = static_cast<size_t>(at);
    memcpy(out, in, head);
    memcpy(out + head, line, static_cast<size_t>(n));
    memcpy(out + head + n, in + head, len - head);
    KmlLock lock;
    return replaceKml(p, out, len + static_cast<size_t>(n)) ? 0 : -1;
}
