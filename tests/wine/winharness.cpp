// The Wine harness: a copy of the prefix made at build time, its wineserver
// and first processes started with their standard streams on /dev/null,
// the programs run through xharness::process, and all of it ended with the
// prefix's wineserver.
#include "winharness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace winharness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("winharness: " + what); }

// The environment given, as envp text: this process's own, with changes.
std::vector<std::string> environment_text(const std::vector<xharness::env_change>& changes) {
    std::vector<std::string> text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& c : changes) changed = changed || c.name == name;
        if (!changed) text.push_back(entry);
    }
    for (const auto& c : changes)
        if (c.value) text.push_back(c.name + "=" + *c.value);
    return text;
}

// Runs argv to its end with every standard stream on /dev/null: Wine's
// daemons (wineserver, and explorer, services and the like that the first
// program starts) inherit the streams of whatever starts them and keep them
// open for as long as they run, so a pipe of the harness's would never end.
// Its exit status.
int run_detached(const std::vector<std::string>& argv,
                 const std::vector<xharness::env_change>& changes, milliseconds timeout) {
    std::vector<std::string> env = environment_text(changes);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = argv;
    for (auto& a : argv_text) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t streams;
    posix_spawn_file_actions_init(&streams);
    posix_spawn_file_actions_addopen(&streams, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&streams, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&streams, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &streams, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&streams);
    if (spawned != 0) fail("cannot run " + argv[0] + ": " + std::strerror(spawned));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) fail("lost " + argv[0]);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            fail(argv[0] + " did not end");
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A copy of the prefix template at to: directories made, files linked,
// except the registry and the files at the top, which Wine rewrites, and
// symbolic links (dosdevices) made again.
void copy_prefix(const fs::path& from, const fs::path& to) {
    fs::create_directory(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path target = to / it->path().lexically_relative(from);
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), target);
        } else if (it->is_directory()) {
            fs::create_directory(target);
        } else if (it.depth() == 0) {
            fs::copy_file(it->path(), target);
        } else {
            fs::create_hard_link(it->path(), target);
        }
    }
}

}  // namespace

desktop::desktop() : x_("1024x768x24") {
    const fs::path template_dir = PREFIX_TEMPLATE;
    if (!fs::exists(template_dir / "system.reg")) fail("no prefix at " + template_dir.string());
    std::string dir = (fs::path(RUN_DIR) / "prefix-XXXXXX").string();
    fs::create_directories(RUN_DIR);
    if (!mkdtemp(dir.data())) fail("cannot make a directory in " + std::string(RUN_DIR));
    fs::remove(dir);
    prefix_ = dir;
    try {
        copy_prefix(template_dir, dir);
        // The server first, kept until the end, then the programs every
        // Windows session has (explorer with the desktop, services).
        run_detached({WINESERVER_PATH, "-p"}, environment(), 30s);
        const int booted = run_detached({WINE_PATH, "wineboot"}, environment(), 60s);
        if (booted != 0) fail("wineboot ended with status " + std::to_string(booted));
    } catch (...) {
        try {
            run_detached({WINESERVER_PATH, "-k"}, environment(), 10s);
        } catch (const std::exception&) {
            // Whatever runs of the prefix ends with its files.
        }
        fs::remove_all(prefix_);
        throw;
    }
}

desktop::~desktop() {
    try {
        run_detached({WINESERVER_PATH, "-k"}, environment(), 10s);
        xharness::wait_until([&] { return wine_processes().empty(); }, 10s);
        fs::remove_all(prefix_);
    } catch (...) {
        // Nothing a destructor can do; the directory stays for a look.
    }
}

std::vector<xharness::env_change> desktop::environment() const {
    return {{"DISPLAY", x_.display()},
            {"WINEPREFIX", prefix_},
            // No line of Wine's own on the program's standard error.
            {"WINEDEBUG", "-all"},
            // Wine's .NET and HTML engines are not installed.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            // No session bus: where none is named, libdbus in Wine's
            // processes would start one for the X display (dbus-launch
            // --autolaunch), to live as long as the display.
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"WAYLAND_DISPLAY", std::nullopt}};
}

std::vector<std::string> desktop::command(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{WINE_PATH};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::string desktop::probe(const std::vector<std::string>& args, milliseconds timeout) const {
    std::vector<std::string> argv{WINPROBE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return xharness::run_to_end(command(argv), environment(), timeout);
}

void desktop::set_dpi(int dpi) const { probe({"dpi", std::to_string(dpi)}); }

std::vector<int> desktop::wine_processes() const {
    std::vector<int> found;
    const std::string wanted = "WINEPREFIX=" + prefix_;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string item;
        while (std::getline(in, item, '\0'))
            if (item == wanted) {
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

std::map<std::string, std::string> parse_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

}  // namespace winharness
