/*
 * Preloaded into every test program and into the programs the tests start (LD_PRELOAD, set
 * by the test registration of cmake/DravikBuild.cmake): aborts a program of this build that
 * writes its environment (setenv, unsetenv, putenv, clearenv, and so qputenv and qunsetenv)
 * while more than one thread runs. Another thread may read the environment at any time
 * (libcurl asks for proxy variables on the transfer thread, a time-zone conversion reads
 * TZ), and a write beside a read is undefined behaviour: a crash far from its cause, once in
 * many runs. The environment is set before the first thread starts, or a child process gets
 * it. Programs outside the build (the X server, the keyring, a shell) are left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int guarded = 0;

/* Decided when the library loads, before the program has a thread of its own. */
__attribute__((constructor)) static void decideGuarded(void)
{
    static const char tree[] = DRAVIK_GUARDED_TREE "/";
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0)
        return;
    exe[length] = '\0';
    guarded = strncmp(exe, tree, sizeof tree - 1) == 0;
}

/* The number of threads of this process, from /proc/self/status; 0 when unknown. */
static int threadCount(void)
{
    char status[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t length = read(fd, status, sizeof status - 1);
    close(fd);
    if (length <= 0)
        return 0;
    status[length] = '\0';
    const char *line = strstr(status, "\nThreads:");
    return line ? atoi(line + strlen("\nThreads:")) : 0;
}

static void checkWrite(const char *call, const char *name)
{
    if (!guarded)
        return;
    const int threads = threadCount();
    if (threads <= 1)
        return;
    char variable[256];
    size_t length = 0;
    while (name && name[length] && name[length] != '=' && length < sizeof variable - 1) {
        variable[length] = name[length];
        ++length;
    }
    variable[length] = '\0';
    fprintf(stderr,
        "environment guard: %s(\"%s\") while %d threads run; set the environment before the first thread "
        "starts, or give it to a child process\n",
        call, variable, threads);
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    abort();
}

#define REAL(function) ((__typeof__(&function))dlsym(RTLD_NEXT, #function))

/* A write that changes nothing (the variable holds that value already) is let through: Qt's
 * test library sets QT_QTESTLIB_RUNNING as it starts, which the test registration sets
 * beforehand. */
static int changesNothing(const char *name, const char *value)
{
    const char *current = name ? getenv(name) : NULL;
    return current && value && strcmp(current, value) == 0;
}

int setenv(const char *name, const char *value, int overwrite)
{
    if (!changesNothing(name, value))
        checkWrite("setenv", name);
    return REAL(setenv)(name, value, overwrite);
}

int unsetenv(const char *name)
{
    checkWrite("unsetenv", name);
    return REAL(unsetenv)(name);
}

int putenv(char *string)
{
    const char *equals = strchr(string, '=');
    char name[256];
    const size_t length = equals ? (size_t)(equals - string) : 0;
    int same = 0;
    if (equals && length < sizeof name) {
        memcpy(name, string, length);
        name[length] = '\0';
        same = changesNothing(name, equals + 1);
    }
    if (!same)
        checkWrite("putenv", string);
    return REAL(putenv)(string);
}

int clearenv(void)
{
    checkWrite("clearenv", "");
    return REAL(clearenv)();
}
