/* A one-file FUSE server for fault tests: serves /disk, a file of a given
 * size kept in a backing file, in direct_io mode, and fails or stalls writes
 * where it is told to.
 *
 *   FaultyFile MOUNTPOINT --backing PATH --size BYTES
 *              [--fail-at OFFSET]...  EIO for writes that cover OFFSET
 *              [--fail-once-at OFFSET]... EIO for the first write that covers OFFSET
 *              [--fail-from OFFSET]   EIO for writes that reach OFFSET or beyond
 *              [--fail-read-at OFFSET]... EIO for reads that cover OFFSET
 *              [--lie-on-read-at OFFSET]... reads that cover OFFSET give
 *                                     its byte inverted; the file keeps it
 *              [--wrap-from OFFSET]   bytes at OFFSET and beyond are those
 *                                     at their offset modulo OFFSET, as on
 *                                     a counterfeit stick
 *              [--stall-from OFFSET --stall-marker PATH]
 *                                     writes that reach OFFSET wait for ever,
 *                                     after creating PATH (kill the server to
 *                                     make the file vanish under a writer)
 *              [--hold-from OFFSET]   writes that reach OFFSET wait until the
 *                                     release file exists
 *              [--hold-read-at OFFSET] reads that cover OFFSET wait until the
 *                                     release file exists
 *              [--release PATH]       the release file; a held request
 *                                     creates the stall marker first
 *              [--write-rate BYTES]   every write takes as long as BYTES a
 *                                     second allow: a slow stick
 *              [--user-reads-end-at OFFSET] reads through a handle that a
 *                                     user other than root opened end at
 *                                     OFFSET, as a device's config space
 *                                     reads shorter for a user than for root
 *              [--mount-option OPT]... passed on as -o OPT (fsname=NAME:
 *                                     the mount's source, as its maker says)
 *
 * Runs in the foreground until unmounted or killed: single-threaded, or,
 * with a hold, on several threads, so that whatever looks at the file while
 * a request is held (a stat, another drive's probe) is still answered. */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MaxFailOffsets 32
#define FileName "/disk"

static int backingFd = -1;
static off_t fileSize;
static off_t failAt[MaxFailOffsets];
static int failAtCount;
static off_t failOnceAt[MaxFailOffsets];
static int failOnceCount;
static off_t failReadAt[MaxFailOffsets];
static int failReadCount;
static off_t lieReadAt[MaxFailOffsets];
static int lieReadCount;
static off_t failFrom = -1;
static off_t stallFrom = -1;
static off_t wrapFrom = -1;
static off_t holdFrom = -1;
static off_t holdReadAt = -1;
static long long writeRate;
static off_t userReadsEndAt = -1;
#define MaxMountOptions 4
static const char* mountOptions[MaxMountOptions];
static int mountOptionCount;
static const char* releaseFile;
static volatile int released;

/* Reads or writes `size` bytes at `offset` of the backing file, wrapped at
 * wrapFrom when it is set. */
static ssize_t BackingIo(int write, char* buf, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        off_t at = offset + (off_t)done;
        size_t length = size - done;
        if (wrapFrom > 0) {
            at %= wrapFrom;
            if ((off_t)length > wrapFrom - at) length = (size_t)(wrapFrom - at);
        }
        ssize_t n = write ? pwrite(backingFd, buf + done, length, at) : pread(backingFd, buf + done, length, at);
        if (n < 0) return done ? (ssize_t)done : -1;
        if (n == 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}
static const char* stallMarker;

static void MarkStalled(void) {
    if (!stallMarker) return;
    int fd = open(stallMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

/* A held request: waits until the test creates the release file. Once it
 * exists, no request waits again. */
static void Hold(void) {
    if (released || !releaseFile) return;
    MarkStalled();
    while (access(releaseFile, F_OK) != 0) usleep(5000);
    released = 1;
}

static int FaultyGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, FileName) == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = fileSize;
        return 0;
    }
    return -ENOENT;
}

static int FaultyReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                         enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, FileName + 1, NULL, 0, 0);
    return 0;
}

static int FaultyOpen(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, FileName) != 0) return -ENOENT;
    fi->direct_io = 1;
    /* The handle remembers whether its opener was a user. */
    fi->fh = fuse_get_context()->uid != 0;
    return 0;
}

static int FaultyRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    off_t end = fileSize;
    if (userReadsEndAt >= 0 && fi->fh && userReadsEndAt < end) end = userReadsEndAt;
    if (offset >= end) return 0;
    if ((off_t)size > end - offset) size = (size_t)(end - offset);
    if (holdReadAt >= 0 && offset <= holdReadAt && holdReadAt < offset + (off_t)size) Hold();
    for (int i = 0; i < failReadCount; ++i)
        if (offset <= failReadAt[i] && failReadAt[i] < offset + (off_t)size) return -EIO;
    ssize_t n = BackingIo(0, buf, size, offset);
    if (n < 0) return -errno;
    for (int i = 0; i < lieReadCount; ++i)
        if (offset <= lieReadAt[i] && lieReadAt[i] < offset + (off_t)n) buf[lieReadAt[i] - offset] ^= (char)0xFF;
    return (int)n;
}

static int FaultyWrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    off_t end = offset + (off_t)size;
    if (stallFrom >= 0 && end > stallFrom) {
        MarkStalled();
        for (;;) pause();
    }
    if (holdFrom >= 0 && end > holdFrom) Hold();
    if (writeRate > 0) usleep((useconds_t)((long long)size * 1000000 / writeRate));
    if (failFrom >= 0 && end > failFrom) return -EIO;
    for (int i = 0; i < failAtCount; ++i)
        if (offset <= failAt[i] && failAt[i] < end) return -EIO;
    for (int i = 0; i < failOnceCount; ++i) {
        if (failOnceAt[i] >= 0 && offset <= failOnceAt[i] && failOnceAt[i] < end) {
            failOnceAt[i] = -1;
            return -EIO;
        }
    }
    if (offset >= fileSize) return -ENOSPC;
    if ((off_t)size > fileSize - offset) size = (size_t)(fileSize - offset);
    ssize_t n = BackingIo(1, (char*)buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static const struct fuse_operations operations = {
    .getattr = FaultyGetattr,
    .open = FaultyOpen,
    .read = FaultyRead,
    .write = FaultyWrite,
    .readdir = FaultyReaddir,
};

static off_t Number(const char* text) { return (off_t)strtoll(text, NULL, 0); }

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MOUNTPOINT --backing PATH --size BYTES [faults]\n", argv[0]);
        return 2;
    }
    const char* mountPoint = argv[1];
    const char* backing = NULL;
    for (int i = 2; i + 1 < argc; i += 2) {
        const char* option = argv[i];
        const char* value = argv[i + 1];
        if (strcmp(option, "--backing") == 0)
            backing = value;
        else if (strcmp(option, "--size") == 0)
            fileSize = Number(value);
        else if (strcmp(option, "--fail-at") == 0 && failAtCount < MaxFailOffsets)
            failAt[failAtCount++] = Number(value);
        else if (strcmp(option, "--fail-once-at") == 0 && failOnceCount < MaxFailOffsets)
            failOnceAt[failOnceCount++] = Number(value);
        else if (strcmp(option, "--fail-read-at") == 0 && failReadCount < MaxFailOffsets)
            failReadAt[failReadCount++] = Number(value);
        else if (strcmp(option, "--lie-on-read-at") == 0 && lieReadCount < MaxFailOffsets)
            lieReadAt[lieReadCount++] = Number(value);
        else if (strcmp(option, "--fail-from") == 0)
            failFrom = Number(value);
        else if (strcmp(option, "--wrap-from") == 0)
            wrapFrom = Number(value);
        else if (strcmp(option, "--stall-from") == 0)
            stallFrom = Number(value);
        else if (strcmp(option, "--stall-marker") == 0)
            stallMarker = value;
        else if (strcmp(option, "--hold-from") == 0)
            holdFrom = Number(value);
        else if (strcmp(option, "--hold-read-at") == 0)
            holdReadAt = Number(value);
        else if (strcmp(option, "--write-rate") == 0)
            writeRate = Number(value);
        else if (strcmp(option, "--release") == 0)
            releaseFile = value;
        else if (strcmp(option, "--user-reads-end-at") == 0)
            userReadsEndAt = Number(value);
        else if (strcmp(option, "--mount-option") == 0 && mountOptionCount < MaxMountOptions)
            mountOptions[mountOptionCount++] = value;
        else {
            fprintf(stderr, "unknown option %s\n", option);
            return 2;
        }
    }
    if (!backing || fileSize <= 0) {
        fprintf(stderr, "--backing and --size are needed\n");
        return 2;
    }
    backingFd = open(backing, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (backingFd < 0 || ftruncate(backingFd, wrapFrom > 0 && wrapFrom < fileSize ? wrapFrom : fileSize) != 0) {
        perror(backing);
        return 1;
    }
    if ((holdFrom >= 0 || holdReadAt >= 0) && !releaseFile) {
        fprintf(stderr, "a hold needs --release\n");
        return 2;
    }
    char* fuseArgv[4 + 2 * MaxMountOptions + 1];
    int fuseArgc = 0;
    fuseArgv[fuseArgc++] = argv[0];
    fuseArgv[fuseArgc++] = "-f";
    if (holdFrom < 0 && holdReadAt < 0) fuseArgv[fuseArgc++] = "-s";
    for (int i = 0; i < mountOptionCount; ++i) {
        fuseArgv[fuseArgc++] = "-o";
        fuseArgv[fuseArgc++] = (char*)mountOptions[i];
    }
    fuseArgv[fuseArgc++] = (char*)mountPoint;
    fuseArgv[fuseArgc] = NULL;
    return fuse_main(fuseArgc, fuseArgv, &operations, NULL);
}
