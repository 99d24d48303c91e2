// The Debian package as a user gets it: built by cpack from this build,
// its files and its dependencies read back with dpkg-deb, and the program
// unpacked into a scratch root and run from there on a private Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "xharness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto generous = 60s;

struct ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a tool to its end; argv[0] is its full path.
ran run(const std::vector<std::string>& argv) {
    xharness::process p(argv);
    ran r;
    r.status = p.wait(generous).value_or(-1);
    r.out = p.pending_stdout();
    r.err = p.stderr_text();
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The package names in a Depends field, without versions; each of a list
// of alternatives counts.
std::set<std::string> depended_on(const std::string& field) {
    std::set<std::string> names;
    std::istringstream in(field);
    for (std::string item; std::getline(in, item, ',');) {
        std::istringstream alternatives(item);
        for (std::string alt; std::getline(alternatives, alt, '|');)
            names.insert(trimmed(alt.substr(0, alt.find('('))));
    }
    return names;
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const std::string& text) {
    std::map<std::string, std::string> keys;
    bool in_group = false;
    for (const std::string& line : lines_of(text)) {
        if (!line.empty() && line[0] == '[') {
            in_group = line == "[Desktop Entry]";
        } else if (in_group && line.find('=') != std::string::npos) {
            const auto eq = line.find('=');
            keys[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
        }
    }
    return keys;
}

// The Debian package that owns an installed file, or "" for none. With
// /lib a link to /usr/lib, a library may be registered under either name.
std::string owner_of(const std::string& file) {
    std::vector<std::string> names{file, fs::weakly_canonical(file).string()};
    for (const std::string& name : std::vector<std::string>(names)) {
        if (name.rfind("/usr/", 0) == 0) {
            names.push_back(name.substr(4));
        } else {
            names.push_back("/usr" + name);
        }
    }
    for (const std::string& name : names) {
        const ran r = run({DPKG_QUERY, "-S", name});
        if (r.status != 0) continue;
        const std::string& line = r.out;
        return line.substr(0, line.find_first_of(":,"));
    }
    return "";
}

class Package : public testing::Test {
protected:
    static void SetUpTestSuite() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        char name[] = "/tmp/pexalin-package-XXXXXX";
        if (!mkdtemp(name)) {
            problem = "cannot make a scratch directory";
            return;
        }
        scratch = name;
        const ran built =
            run({CPACK, "-G", "DEB", "--config", CPACK_CONFIG, "-B", (scratch / "out").string()});
        if (built.status != 0) {
            problem = "cpack failed:\n" + built.out + built.err;
            return;
        }
        for (const auto& entry : fs::directory_iterator(scratch / "out"))
            if (entry.path().extension() == ".deb") deb = entry.path();
        if (deb.empty()) {
            problem = "cpack made no .deb:\n" + built.out;
            return;
        }
        const ran unpacked = run({DPKG_DEB, "-x", deb.string(), (scratch / "root").string()});
        if (unpacked.status != 0) problem = "dpkg-deb -x failed: " + unpacked.err;
        root = scratch / "root";
#endif
    }
    static void TearDownTestSuite() {
        if (!scratch.empty()) fs::remove_all(scratch);
    }

    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer build's package is not the one shipped: its program needs "
                        "the sanitizer's runtime, which the package rightly does not name";
#endif
        ASSERT_EQ(problem, "");
    }

    static inline fs::path scratch;
    static inline fs::path deb;
    static inline fs::path root;
    static inline std::string problem;
};

TEST_F(Package, HoldsTheProgramItsDesktopEntryAndItsIcon) {
    std::set<std::string> files;
    const ran listed = run({DPKG_DEB, "--contents", deb.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const std::string& line : lines_of(listed.out))
        if (!line.empty() && line[0] == '-') files.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(files, (std::set<std::string>{"./usr/bin/pexalin",
                                            "./usr/share/applications/pexalin.desktop",
                                            "./usr/share/pixmaps/pexalin.png"}));

    struct stat program {};
    ASSERT_EQ(stat((root / "usr/bin/pexalin").c_str(), &program), 0);
    EXPECT_EQ(program.st_mode & 0755, 0755u);

    const auto entry = desktop_entry(file_text(root / "usr/share/applications/pexalin.desktop"));
    const std::map<std::string, std::string> wanted{
        {"Type", "Application"}, {"Name", "Pexalin Game"}, {"Exec", "pexalin"},
        {"Icon", "pexalin"},     {"Terminal", "false"},    {"Categories", "Game;LogicGame;"}};
    for (const auto& [key, value] : wanted) {
        const auto found = entry.find(key);
        EXPECT_TRUE(found != entry.end() && found->second == value)
            << key << "=" << (found == entry.end() ? "(missing)" : found->second) << ", not "
            << value;
    }

    // The icon the entry names, as a square PNG.
    const std::string icon = file_text(root / "usr/share/pixmaps/pexalin.png");
    ASSERT_GE(icon.size(), 24u);
    EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(icon.substr(12, 4), "IHDR");
    auto number = [&](std::size_t at) {
        std::uint32_t n = 0;
        for (std::size_t i = at; i < at + 4; ++i) n = n << 8 | static_cast<unsigned char>(icon[i]);
        return n;
    };
    EXPECT_GE(number(16), 48u);
    EXPECT_EQ(number(16), number(20));
}

TEST_F(Package, DependsOnEveryLibraryTheProgramNeedsAndOnTheFonts) {
    const ran control = run({DPKG_DEB, "--field", deb.string(), "Package", "Depends"});
    ASSERT_EQ(control.status, 0) << control.err;
    std::string depends;
    for (const std::string& line : lines_of(control.out)) {
        if (line.rfind("Package:", 0) == 0) {
            EXPECT_EQ(trimmed(line.substr(8)), "pexalin");
        }
        if (line.rfind("Depends:", 0) == 0) depends = line.substr(8);
    }
    const std::set<std::string> names = depended_on(depends);
    SCOPED_TRACE("Depends: " + depends);
    // The face the game asks for by name is found through this package.
    EXPECT_EQ(names.count("fonts-liberation"), 1u);

    // The libraries the program names itself, and where the loader finds them.
    const std::string program = (root / "usr/bin/pexalin").string();
    const ran dynamic = run({READELF, "--dynamic", program});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    std::vector<std::string> needed;
    for (const std::string& line : lines_of(dynamic.out)) {
        const auto open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        const auto start = line.find('[') + 1;
        needed.push_back(line.substr(start, line.find(']') - start));
    }
    ASSERT_FALSE(needed.empty());
    const ran loaded = run({LDD, program});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    std::map<std::string, std::string> found_at;
    for (const std::string& line : lines_of(loaded.out)) {
        const auto arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        const std::string rest = line.substr(arrow + 4);
        found_at[trimmed(line.substr(0, arrow))] = rest.substr(0, rest.find(' '));
    }
    for (const std::string& library : needed) {
        SCOPED_TRACE(library);
        ASSERT_EQ(found_at.count(library), 1u) << "the loader does not find it";
        const std::string package = owner_of(found_at[library]);
        ASSERT_NE(package, "") << "no package owns " << found_at[library];
        EXPECT_EQ(names.count(package), 1u) << "Depends does not name " << package;
    }
}

TEST_F(Package, InstalledProgramShowsItsWindowPrintsABoardAndCloses) {
    xharness::server server;
    xharness::process game({(root / "usr/bin/pexalin").string()}, {{"DISPLAY", server.display()}});
    const Window window = xharness::find_window(server.connection(), game.pid(), generous);
    ASSERT_NE(window, None) << game.stderr_text();
    EXPECT_EQ(xharness::caption(server.connection(), window), "Pexalin Game by Quorvel");
    const xharness::rect size = xharness::geometry(server.connection(), window);
    EXPECT_EQ(size.width, 390);
    EXPECT_EQ(size.height, 250);

    for (int row = 0; row < 5; ++row) {
        const auto line = game.read_line(generous);
        ASSERT_TRUE(line.has_value()) << game.stderr_text();
        EXPECT_TRUE(line->size() == 5 && line->find_first_not_of("01") == std::string::npos)
            << "row " << row << ": " << *line;
    }
    EXPECT_EQ(game.read_line(generous), "");

    xharness::close_window(server.connection(), window);
    EXPECT_EQ(game.wait(generous), std::optional<int>(0));
    EXPECT_EQ(game.stderr_text(), "");
}

}  // namespace
