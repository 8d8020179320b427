// What a child inherits: a program that the process starts now (fork and
// exec, as a daemon starts a helper) lists the descriptors it finds open.
// A descriptor opened close-on-exec is not among them. Also the process's
// own descriptors, to wait until a call running on another thread holds one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace inheritedfds {

// The targets of the descriptors a child finds open ("/dev/pts/3",
// "pipe:[1234]", ...), one "<fd> <target>" a line. `ok` is false (with
// `error`) when the child could not be run or did not list them.
struct Listing {
    bool ok = false;
    std::string error;
    std::vector<std::string> lines;

    // Whether the child holds a descriptor on `path`.
    bool has(const std::string& path) const
    {
        for (const std::string& line : lines) {
            const size_t space = line.find(' ');
            if (space != std::string::npos && line.compare(space + 1, std::string::npos, path) == 0) return true;
        }
        return false;
    }
    std::string text() const
    {
        std::string out;
        for (const std::string& line : lines) out += "  " + line + "\n";
        return out;
    }
};

// Starts find(1) with its standard output on a pipe; it lists its own open
// descriptors (those it inherited, its standard streams and the listing's
// own directory).
inline Listing ChildsDescriptors()
{
    Listing out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        out.error = std::string("pipe: ") + std::strerror(errno);
        return out;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> args = {"find", "/proc/self/fd/", "-mindepth", "1", "-maxdepth", "1",
                                     "-printf", "%f %l\\n"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        out.error = std::string("cannot run find: ") + std::strerror(spawned);
        return out;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out.error = "find did not list its descriptors (status " + std::to_string(status) + "): " + text;
        return out;
    }
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.lines.push_back(text.substr(start, end - start));
    out.ok = !out.lines.empty();
    if (!out.ok) out.error = "find listed no descriptor";
    return out;
}

// How many descriptors of this process are open on `path`.
inline size_t CountHeld(const std::string& path)
{
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    size_t count = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) ++count;
    }
    closedir(d);
    return count;
}

// Waits until this process holds `count` descriptors on `path` (another
// thread opened one), at most `limit`.
inline bool WaitUntilHeld(const std::string& path, size_t count,
                          std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (CountHeld(path) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace inheritedfds
