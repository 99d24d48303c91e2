// The Debian package as a user gets it: built by cpack from this build,
// its files and its dependencies read back with dpkg-deb, checked by the
// validators a distribution and a software centre run, and the program
// unpacked into a scratch root and run from there on a private Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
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

// After gtest: Xlib's macros clash with its names.
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto generous = 60s;

// The one id of the desktop entry, the icon and the metainfo, and the icon
// sizes the desktop asks for.
const std::string app_id = "io.github.pexalin.pexalin";
constexpr std::array<int, 6> icon_sizes{16, 32, 48, 64, 128, 256};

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

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t n = 0;
    for (std::size_t i = at; i < at + 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
    return n;
}

// A PNG file read back: its size from IHDR and, for the 8-bit RGB and RGBA
// files it may be, its pixels as 0xRRGGBB. problem says what stopped it.
struct picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;
    std::string problem;
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

picture read_png(const std::string& file) {
    picture p;
    if (file.size() < 33 || file.substr(0, 8) != "\x89PNG\r\n\x1a\n" ||
        file.substr(12, 4) != "IHDR") {
        p.problem = "not a PNG file";
        return p;
    }
    p.width = big_endian(file, 16);
    p.height = big_endian(file, 20);
    const int depth = static_cast<unsigned char>(file[24]);
    const int colour = static_cast<unsigned char>(file[25]);
    const int interlace = static_cast<unsigned char>(file[28]);
    if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0 || p.width > 4096 ||
        p.height > 4096) {
        p.problem = "a PNG of depth " + std::to_string(depth) + ", colour type " +
                    std::to_string(colour) + ", interlace " + std::to_string(interlace);
        return p;
    }
    std::string packed;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = big_endian(file, at);
        if (file.substr(at + 4, 4) == "IDAT") packed += file.substr(at + 8, length);
        at += 12 + static_cast<std::size_t>(length);
    }
    const std::size_t channels = colour == 6 ? 4 : 3;
    const std::size_t stride = 1 + channels * p.width;
    std::vector<unsigned char> raw(stride * p.height);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        raw_size != raw.size()) {
        p.problem = "its image data does not inflate to its size";
        return p;
    }
    // Undo each row's filter, in place, against the row above.
    for (std::uint32_t y = 0; y < p.height; ++y) {
        unsigned char* row = &raw[y * stride + 1];
        const unsigned char* up = y > 0 ? &raw[(y - 1) * stride + 1] : nullptr;
        const int filter = raw[y * stride];
        for (std::size_t i = 0; i < channels * p.width; ++i) {
            const int a = i >= channels ? row[i - channels] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= channels ? up[i - channels] : 0;
            const int guess = a + b - c;
            const int pa = std::abs(guess - a), pb = std::abs(guess - b), pc = std::abs(guess - c);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const int add[] = {0, a, b, (a + b) / 2, paeth};
            if (filter > 4) {
                p.problem = "row " + std::to_string(y) + " has filter " + std::to_string(filter);
                return p;
            }
            row[i] = static_cast<unsigned char>(row[i] + add[filter]);
        }
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const unsigned char* px = row + channels * x;
            p.pixels.push_back(static_cast<std::uint32_t>(px[0]) << 16 |
                               static_cast<std::uint32_t>(px[1]) << 8 | px[2]);
        }
    }
    return p;
}

// Standard output and then standard error of a run, line by line.
std::vector<std::string> output_lines(const ran& r) {
    std::vector<std::string> lines = lines_of(r.out);
    for (const std::string& line : lines_of(r.err)) lines.push_back(line);
    return lines;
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

TEST_F(Package, HoldsItsFilesWhereDebianAndTheDesktopLookForThem) {
    std::set<std::string> files;
    const ran listed = run({DPKG_DEB, "--contents", deb.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const std::string& line : lines_of(listed.out))
        if (!line.empty() && line[0] == '-') files.insert(line.substr(line.rfind(' ') + 1));
    std::set<std::string> wanted{"./usr/games/pexalin",
                                 "./usr/share/applications/" + app_id + ".desktop",
                                 "./usr/share/metainfo/" + app_id + ".metainfo.xml",
                                 "./usr/share/man/man6/pexalin.6.gz",
                                 "./usr/share/doc/pexalin/copyright",
                                 "./usr/share/doc/pexalin/changelog.gz"};
    for (int size : icon_sizes) {
        std::string icon = "./usr/share/icons/hicolor/";
        icon += std::to_string(size) + "x" + std::to_string(size);
        icon += "/apps/" + app_id + ".png";
        wanted.insert(icon);
    }
    EXPECT_EQ(files, wanted);

    struct stat program {};
    ASSERT_EQ(stat((root / "usr/games/pexalin").c_str(), &program), 0);
    EXPECT_EQ(program.st_mode & 0755, 0755u);
}

TEST_F(Package, DesktopEntryAndMetainfoNameTheProgramAndItsIconByOneId) {
    const auto entry =
        desktop_entry(file_text(root / "usr/share/applications" / (app_id + ".desktop")));
    const std::map<std::string, std::string> wanted{
        {"Type", "Application"},       {"Name", "Pexalin Game"},
        {"Exec", "pexalin"},           {"Icon", app_id},
        {"Terminal", "false"},         {"Categories", "Game;LogicGame;"},
        {"StartupWMClass", "pexalin"}, {"StartupNotify", "true"}};
    for (const auto& [key, value] : wanted) {
        const auto found = entry.find(key);
        EXPECT_TRUE(found != entry.end() && found->second == value)
            << key << "=" << (found == entry.end() ? "(missing)" : found->second) << ", not "
            << value;
    }
    EXPECT_NE(entry.count("Keywords") ? entry.at("Keywords") : "", "");

    const std::string metainfo =
        file_text(root / "usr/share/metainfo" / (app_id + ".metainfo.xml"));
    for (const std::string& part :
         {"<id>" + app_id + "</id>",
          "<launchable type=\"desktop-id\">" + app_id + ".desktop</launchable>",
          std::string("<binary>pexalin</binary>")})
        EXPECT_NE(metainfo.find(part), std::string::npos) << "the metainfo has no " << part;
}

TEST_F(Package, IconsShowTheBoardAtEverySize) {
    for (int size : icon_sizes) {
        const std::string square = std::to_string(size) + "x" + std::to_string(size);
        SCOPED_TRACE(square);
        const fs::path file =
            root / "usr/share/icons/hicolor" / square / "apps" / (app_id + ".png");
        ASSERT_TRUE(fs::is_regular_file(file));
        const picture icon = read_png(file_text(file));
        ASSERT_EQ(icon.problem, "");
        EXPECT_EQ(icon.width, static_cast<std::uint32_t>(size));
        EXPECT_EQ(icon.height, static_cast<std::uint32_t>(size));
        if (icon.width != static_cast<std::uint32_t>(size) || icon.height != icon.width) continue;
        // The board with a diamond of lit cells, read at the middle of each
        // cell as the board's text form: 1 yellow, 0 black, ? anything else.
        const auto middle = [&](int i) {
            return static_cast<std::uint32_t>((2 * i + 1) * size / 10);
        };
        std::string cells;
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) {
                const std::uint32_t p = icon.at(middle(c), middle(r));
                const int red = p >> 16 & 0xff, green = p >> 8 & 0xff, blue = p & 0xff;
                cells += red > 200 && green > 200 && blue < 128 ? '1'
                         : red < 40 && green < 40 && blue < 40  ? '0'
                                                                : '?';
            }
            cells += '\n';
        }
        EXPECT_EQ(cells, "00100\n01010\n10101\n01010\n00100\n");
    }
}

TEST_F(Package, CopyrightFileCarriesTheLicenceOfTheSources) {
    const std::string copyright = file_text(root / "usr/share/doc/pexalin/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                              "copyright-format/1.0/\n",
                              0),
              0u);
    // The licence paragraph's text, unfolded, is that of LICENSE after its
    // copyright line.
    const std::string heading = "\nLicense: Expat\n";
    const auto paragraph = copyright.find(heading + " ");
    ASSERT_NE(paragraph, std::string::npos) << copyright;
    std::string terms;
    for (const std::string& line : lines_of(copyright.substr(paragraph + heading.size())))
        terms += (line == " ." ? "" : line.substr(1)) + "\n";
    const std::string licence = file_text(LICENSE_FILE);
    const auto start = licence.find("Permission is hereby granted");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(terms, licence.substr(start));
}

TEST_F(Package, ChangelogAndMetainfoReleaseThePackagesVersion) {
    const ran version = run({DPKG_DEB, "--field", deb.string(), "Version"});
    ASSERT_EQ(version.status, 0) << version.err;
    const std::string packaged = trimmed(lines_of(version.out).at(0));

    const ran changelog =
        run({GZIP, "-dc", (root / "usr/share/doc/pexalin/changelog.gz").string()});
    ASSERT_EQ(changelog.status, 0) << changelog.err;
    EXPECT_EQ(lines_of(changelog.out).at(0).rfind("pexalin (" + packaged + ") ", 0), 0u)
        << changelog.out;

    const std::string metainfo =
        file_text(root / "usr/share/metainfo" / (app_id + ".metainfo.xml"));
    const auto release = metainfo.find("<release ");
    ASSERT_NE(release, std::string::npos);
    EXPECT_NE(metainfo.substr(release, metainfo.find('>', release) - release)
                  .find("version=\"" + packaged + "\""),
              std::string::npos)
        << "the newest release is not " << packaged;
}

// A validator's verdict: its exit status and every line it wrote.
void expect_clean(const ran& r, const std::vector<std::string>& lines) {
    EXPECT_EQ(r.status, 0);
    std::string said;
    for (const std::string& line : lines) said += line + "\n";
    EXPECT_EQ(said, "");
}

// Every tag counts, down to the pedantic and informational ones: those are
// where lintian says that the program lacks the hardening Debian builds
// its packages with, or carries sections its own packages strip.
TEST_F(Package, PassesLintianWithNoTagAtAll) {
    if (std::string(LINTIAN).empty()) GTEST_SKIP() << "no lintian: scripts/setup test installs it";
    const ran r = run({LINTIAN, "--pedantic", "--display-info", "--fail-on",
                       "error,warning,info,pedantic", deb.string()});
    std::vector<std::string> lines;
    for (const std::string& line : output_lines(r))
        // Its one notice about the user it runs as, which says nothing of the package.
        if (!(geteuid() == 0 && line == "running with root privileges is not recommended!"))
            lines.push_back(line);
    expect_clean(r, lines);
}

// The hardening of the packaged program, read from its ELF headers: also
// where lintian is missing, and for the stack protector, which lintian
// does not check.
TEST_F(Package, ProgramCarriesTheHardeningOfADebianBuild) {
    const ran r = run({READELF, "--wide", "--file-header", "--program-headers", "--dynamic",
                       "--dyn-syms", (root / "usr/games/pexalin").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    const struct {
        const char* hardening;
        std::vector<std::string> a_line_with;
    } marks[] = {
        {"a position-independent executable", {"Type:", "DYN"}},
        {"a position-independent executable", {"(FLAGS_1)", "PIE"}},
        {"relocations read-only once loaded", {"GNU_RELRO"}},
        {"every symbol bound at start", {"(FLAGS)", "BIND_NOW"}},
        {"libc calls checked against their buffers' sizes", {"_chk@GLIBC_"}},
        {"a stack protector", {"__stack_chk_fail@GLIBC_"}},
    };
    for (const auto& mark : marks) {
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return std::all_of(
                mark.a_line_with.begin(), mark.a_line_with.end(),
                [&](const std::string& part) { return line.find(part) != std::string::npos; });
        });
        std::string wanted;
        for (const std::string& part : mark.a_line_with) wanted += " \"" + part + "\"";
        EXPECT_TRUE(found) << "not built with " << mark.hardening << ": readelf shows no line with"
                           << wanted;
    }
}

TEST_F(Package, InstalledDesktopEntryMetainfoAndManualPagePassTheirValidators) {
    if (std::string(DESKTOP_FILE_VALIDATE).empty() || std::string(APPSTREAMCLI).empty())
        GTEST_SKIP()
            << "no desktop-file-validate or appstreamcli: scripts/setup test installs them";
    const fs::path share = root / "usr/share";
    {
        SCOPED_TRACE("desktop-file-validate");
        const ran r =
            run({DESKTOP_FILE_VALIDATE, (share / "applications" / (app_id + ".desktop")).string()});
        expect_clean(r, output_lines(r));
    }
    // appstreamcli's errors and warnings; its hints (I:, P:) are advice.
    const auto validated = [](const ran& r) {
        std::vector<std::string> lines;
        for (const std::string& line : output_lines(r)) {
            const std::string said = trimmed(line);
            if (said.rfind("E:", 0) == 0 || said.rfind("W:", 0) == 0) lines.push_back(said);
        }
        expect_clean(r, lines);
    };
    {
        SCOPED_TRACE("appstreamcli validate");
        validated(run({APPSTREAMCLI, "validate", "--no-net",
                       (share / "metainfo" / (app_id + ".metainfo.xml")).string()}));
    }
    {
        // The tree as installed: the desktop entry and icons the metainfo names.
        SCOPED_TRACE("appstreamcli validate-tree");
        validated(run({APPSTREAMCLI, "validate-tree", "--no-net", root.string()}));
    }
    {
        SCOPED_TRACE("man --warnings");
        const ran r = run({MAN, "--warnings", "-l", (share / "man/man6/pexalin.6.gz").string()});
        expect_clean(r, lines_of(r.err));
        EXPECT_NE(r.out.find("pexalin"), std::string::npos);
    }
}

TEST_F(Package, DependsOnEveryLibraryTheProgramNeedsOrLoadsAndOnTheFonts) {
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
    // The face the game asks for by name is found through this package,
    // and drawn with FreeType.
    EXPECT_EQ(names.count("fonts-liberation"), 1u);
    EXPECT_EQ(names.count("libfreetype6"), 1u);
    // Neither window nor the text is SDL's: nothing of SDL2 or SDL_ttf, nor
    // what SDL2 pulls in, is needed.
    for (const std::string& name : names)
        EXPECT_EQ(name.rfind("libsdl", 0), std::string::npos) << name;

    // The Wayland window's title bar, where the compositor leaves it to
    // the window, is the program's own: no decoration library, nor the
    // drawing and text libraries such a library's plugin brings.
    for (const std::string& name : names)
        for (const char* other : {"libdecor", "libcairo", "libpango", "libglib", "libharfbuzz"})
            EXPECT_EQ(name.rfind(other, 0), std::string::npos) << "Depends names " << name;
    // Both windows draw in shared memory: nothing opens GL or EGL, and
    // nothing needs Mesa's drivers. The game plays without a cursor theme
    // (the Wayland window then draws libwayland-cursor's built-in arrow):
    // one is recommended, not depended on.
    for (const char* unneeded : {"libgl1", "libgl1-mesa-dri", "libegl1", "libegl-mesa0",
                                 "libegl-vendor", "adwaita-icon-theme", "dmz-cursor-theme"})
        EXPECT_EQ(names.count(unneeded), 0u) << "Depends names " << unneeded;
    const ran recommends = run({DPKG_DEB, "--field", deb.string(), "Recommends"});
    ASSERT_EQ(recommends.status, 0) << recommends.err;
    const std::set<std::string> recommended =
        depended_on(recommends.out.substr(0, recommends.out.find('\n')));
    EXPECT_EQ(recommended.count("adwaita-icon-theme"), 1u) << "Recommends: " << recommends.out;
    EXPECT_EQ(recommended.count("dmz-cursor-theme"), 1u) << "Recommends: " << recommends.out;

    // The libraries the program names itself, and where the loader finds them.
    const std::string program = (root / "usr/games/pexalin").string();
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
        if (arrow == std::string::npos) {
            // The dynamic loader, given by its path alone: the program names
            // it where the C++ runtime is linked in, which asks the loader for
            // thread-local storage and the unwinder's tables.
            const std::string path = trimmed(line.substr(0, line.find(" (")));
            if (path.rfind('/', 0) == 0) found_at[fs::path(path).filename().string()] = path;
            continue;
        }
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
    xharness::process game({(root / "usr/games/pexalin").string()},
                           {{"DISPLAY", server.display()}});
    const Window window = xharness::find_window(server.connection(), game.pid(), generous);
    ASSERT_NE(window, None) << game.stderr_text();
    EXPECT_EQ(xharness::caption(server.connection(), window), "Pexalin Game by Quorvel");

    // A desktop matches the window to its entry, and so to its name and
    // icon, by the window's class.
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(server.connection(), window, &hint), 0);
    const std::string window_class = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
    const auto entry =
        desktop_entry(file_text(root / "usr/share/applications" / (app_id + ".desktop")));
    EXPECT_EQ(entry.count("StartupWMClass") ? entry.at("StartupWMClass") : "(none)", window_class);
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
