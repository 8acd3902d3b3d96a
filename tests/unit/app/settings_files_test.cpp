/*
 * Tests the settings-file helpers: path lookup, readers that hand back a JSON object or text only
 * from a regular file within a size cap, and the two writers, replace_file and write_direct.
 * replace_file writes the new bytes under temporary_path_for(target) and then puts them in the
 * target's place; write_direct writes the named file itself. Each TEST_F gets a fresh TempFolder
 * from the fixture, whose settings and local folders do not exist until a save creates them.
 * Links, named pipes and folders are planted where reads and writes go, and finishes_promptly runs
 * anything that could block so that a hang fails one test instead of the suite.
 */
#include "app/settings_files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/sim/sim_paths.hpp"
#include "support/temp_folder.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempFolder;
using testing::write_bytes;

// A JSON object text of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
    // The frame is 11 bytes, so a size of 1024 gives a ring of 1013 'x' and 11 gives an empty
    // ring; a size below 11 cannot be built.
    const std::string_view frame = R"({"ring":""})";
    return R"({"ring":")" + std::string(size - frame.size(), 'x') + R"("})";
}

// Runs `operation` on a thread of its own and waits a few seconds for it. Should it be
// stuck opening one of `pipes`, each is then opened from here at both ends, which lets
// a stuck open() return, and closed again a moment later, which ends a read waiting on
// it; so a regression fails the test instead of hanging the suite.
template <class Fn>
auto finishes_promptly(Fn operation, std::initializer_list<fs::path> pipes)
    -> std::optional<std::invoke_result_t<Fn&>> {
    // The task owns a copy of `operation`, so it holds no reference to this frame's arguments.
    auto done = std::async(std::launch::async, std::move(operation));
    // Any call that finishes in time is returned at once, and no pipe is touched.
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
    // Closing the pipe ends below can leave a stuck writer with no reader, which would otherwise
    // raise SIGPIPE and kill the test process; ignored, its write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<int> opened;
    // On Linux a non-blocking read-write open of a FIFO succeeds with no peer, and it gives an
    // open() that is waiting on either end its missing partner; a failed open stores -1, which the
    // close loop skips.
    for (const auto& pipe : pipes) opened.push_back(::open(pipe.c_str(), O_RDWR | O_NONBLOCK));
    // This gives the released call time to move from its open() on to its read or write before the
    // ends are closed.
    done.wait_for(std::chrono::seconds(2));
    // Once these ends close and no writer is left, a read waiting on the pipe sees end of file.
    for (int fd : opened)
        if (fd >= 0) ::close(fd);
    // The call is let finish so that it touches nothing after the test moves on, but nullopt still
    // reports that it had blocked.
    done.wait();
    return std::nullopt;
}

class SettingsFiles : public ::testing::Test {
protected:
    TempFolder temp;
    // This is the per-user settings folder; tests that need it to exist leave its creation to the
    // first save.
    fs::path settings = temp / "roaming" / "ai.vellumtide.talk";
    sim::SimPaths paths{settings, temp / "local" / "ai.vellumtide.talk"};
};

// settings_path and local_data_path join the name onto their own folder, and give nullopt when
// SimPaths has no folder for it.
TEST_F(SettingsFiles, PathsJoinTheFolderOrAreNone) {
    EXPECT_EQ(settings_path(paths, "hotkeys.json"), settings / "hotkeys.json");
    EXPECT_EQ(local_data_path(paths, "install-attempt.json"),
              temp / "local" / "ai.vellumtide.talk" / "install-attempt.json");
    sim::SimPaths unresolved{std::nullopt, std::nullopt};
    EXPECT_EQ(settings_path(unresolved, "hotkeys.json"), std::nullopt);
    EXPECT_EQ(local_data_path(unresolved, "updates"), std::nullopt);
}

// With the folder missing, all three readers return nullopt rather than an error, and the first
// replace_file makes the folder.
TEST_F(SettingsFiles, AbsentFolderReadsNothingAndFirstSaveCreatesIt) {
    const fs::path heads = *settings_path(paths, "heads.json");
    ASSERT_FALSE(fs::exists(settings));
    EXPECT_EQ(read_json_object(heads), std::nullopt);
    EXPECT_EQ(read_json_object_guarded(heads, 1024), std::nullopt);
    EXPECT_EQ(read_text_guarded(heads, 64), std::nullopt);

    ASSERT_TRUE(replace_file(heads, to_compact_json(json{{"enabled", true}}), FolderFailure::stop));
    EXPECT_EQ(file_bytes(heads), R"({"enabled":true})");
    EXPECT_EQ(read_json_object(heads), (json{{"enabled", true}}));
    // The temporary file is gone after a successful save, so nothing is left beside the settings
    // file.
    EXPECT_FALSE(fs::exists(temporary_path_for(heads)));
}

// The keys go in as talk, pause, mode but are saved as mode, pause, talk, because nlohmann::json
// keeps object keys sorted and to_compact_json writes no spaces.
TEST_F(SettingsFiles, SavedBytesAreTheCompactSortedText) {
    const fs::path hotkeys = *settings_path(paths, "hotkeys.json");
    json choice;
    choice["talk"] = "Ctrl+Alt+Space";
    choice["pause"] = "Ctrl+Alt+F10";
    choice["mode"] = "hold";
    ASSERT_TRUE(replace_file(hotkeys, to_compact_json(choice), FolderFailure::ignore));
    EXPECT_EQ(file_bytes(hotkeys),
              R"({"mode":"hold","pause":"Ctrl+Alt+F10","talk":"Ctrl+Alt+Space"})");
    EXPECT_EQ(read_json_object(hotkeys), choice);
}

TEST_F(SettingsFiles, PlainReadYieldsOnlyAJsonObject) {
    struct Case {
        std::string bytes;
        std::optional<json> read;
    };
    // Each case is run through both readers, with a 1024-byte cap far above every input, so the
    // plain and guarded reads must agree on every text.
    for (const auto& [bytes, read] : std::initializer_list<Case>{
             // Key and type checks are the owner's: the reader hands over any object.
             {R"({"talk":5})", json{{"talk", 5}}},
             {"{}", json::object()},
             {"\n {\"mode\" : \"toggle\"}\n", json{{"mode", "toggle"}}},
             {"{\"t\":\"Zo\xC3\xAB\"}", json{{"t", "Zo\xC3\xAB"}}},
             {R"({"a":1,"a":2})", json{{"a", 2}}},
             {"[]", std::nullopt},
             {"null", std::nullopt},
             {R"("text")", std::nullopt},
             {"5", std::nullopt},
             {"", std::nullopt},
             {R"({"talk":"F8")", std::nullopt},
             {R"({"talk":"F8"} {})", std::nullopt},
             {"{\"t\":\"\xFF\"}", std::nullopt},
             {"\xEF\xBB\xBF{}", std::nullopt},
         }) {
        SCOPED_TRACE(bytes);
        // The same file is rewritten on each pass, so each case sees only its own bytes.
        const fs::path file = temp / "hotkeys.json";
        write_bytes(file, bytes);
        EXPECT_EQ(read_json_object(file), read);
        EXPECT_EQ(read_json_object_guarded(file, 1024), read);
    }
}

TEST_F(SettingsFiles, ReadsNeverChangeTheFile) {
    const fs::path file = temp / "hotkeys.json";
    const std::string damaged = "{\"talk\":\"Ctrl+";
    write_bytes(file, damaged);
    // The timestamp is kept so that a read which rewrote the same bytes would still be caught.
    const auto before = fs::last_write_time(file);
    EXPECT_EQ(read_json_object(file), std::nullopt);
    EXPECT_EQ(read_json_object_guarded(file, 1024), std::nullopt);
    EXPECT_EQ(file_bytes(file), damaged);
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_FALSE(fs::exists(temporary_path_for(file)));
}

TEST_F(SettingsFiles, OnlyRegularFilesAreRead) {
    // A folder, a pipe or a device in the file's place reads as absent; the pipe must not
    // block waiting for a writer and the device must not be read without end.
    fs::create_directory(temp / "folder.json");
    // A FIFO with no writer is a file whose open() for reading waits for a writer.
    ASSERT_EQ(::mkfifo((temp / "pipe.json").c_str(), 0600), 0);
    // /dev/zero never reaches end of file, so a reader without a regular-file check would read
    // forever.
    fs::create_symlink("/dev/zero", temp / "zero.json");
    fs::create_symlink(temp / "nowhere.json", temp / "dangling.json");
    for (const char* name : {"folder.json", "pipe.json", "zero.json", "dangling.json"}) {
        SCOPED_TRACE(name);
        const fs::path file = temp / name;
        // Only the pipe can block, so only it is handed over to be unblocked.
        auto reads = finishes_promptly(
            [&] {
                return std::array{read_json_object(file).has_value(),
                                  read_json_object_guarded(file, 1024).has_value(),
                                  read_text_guarded(file, 64).has_value()};
            },
            {temp / "pipe.json"});
        ASSERT_TRUE(reads.has_value()) << "the read blocked";
        EXPECT_EQ(*reads, (std::array{false, false, false}));
    }
}

// The cap counts bytes of the file a link points at and is inclusive: 1024 bytes is read, 1025 is
// not.
TEST_F(SettingsFiles, GuardedReadHonoursTheCapAndFollowsLinks) {
    write_bytes(temp / "small.json", object_of_size(1024));
    write_bytes(temp / "large.json", object_of_size(1025));
    fs::create_symlink(temp / "small.json", temp / "link-small.json");
    fs::create_symlink(temp / "large.json", temp / "link-large.json");
    struct Case {
        std::string_view name;
        bool read;
    };
    for (const auto& [name, read] : std::initializer_list<Case>{
             {"small.json", true},
             {"large.json", false},
             {"link-small.json", true},
             {"link-large.json", false},
         }) {
        SCOPED_TRACE(name);
        const auto object = read_json_object_guarded(temp / name, 1024);
        EXPECT_EQ(object.has_value(), read);
        if (object) {
            // 1024 minus the 11-byte frame leaves a 1013-character ring.
            EXPECT_EQ(object->at("ring").get<std::string>().size(), 1024 - 11);
        }
        // The plain read has no cap.
        EXPECT_TRUE(read_json_object(temp / name).has_value());
    }
}

TEST_F(SettingsFiles, GuardedTextReadOfTheVersionFile) {
    const fs::path file = temp / "last-version.txt";
    write_bytes(file, std::string(63, ' ') + "1");
    // Exactly 64 bytes is within a 64-byte cap; whitespace is not trimmed.
    EXPECT_EQ(read_text_guarded(file, 64), std::string(63, ' ') + "1");
    write_bytes(file, "0.2.1\n");
    EXPECT_EQ(read_text_guarded(file, 64), "0.2.1\n");
    write_bytes(file, std::string(65, '1'));
    EXPECT_EQ(read_text_guarded(file, 64), std::nullopt);
    write_bytes(file, "0.2.\xFF");
    EXPECT_EQ(read_text_guarded(file, 64), std::nullopt);
    write_bytes(file, "");
    // An empty regular file is present text, so it reads as "" and not as nullopt.
    EXPECT_EQ(read_text_guarded(file, 64), "");
}

TEST_F(SettingsFiles, GuardedReadRefusesAFileLargerThanItsSizeSaid) {
    // /proc files report size 0 yet hold more: the same as a file that grows between the
    // size query and the read. Only the bytes actually read may decide.
    fs::create_symlink("/proc/self/status", temp / "last-version.txt");
    ASSERT_EQ(fs::file_size(temp / "last-version.txt"), 0u);
    EXPECT_EQ(read_text_guarded(temp / "last-version.txt", 64), std::nullopt);
    // With a 1 MiB cap the whole status text is read, which shows that the 64-byte refusal came
    // from the bytes read and not from an open or read failure.
    const auto whole = read_text_guarded(temp / "last-version.txt", 1 << 20);
    ASSERT_TRUE(whole.has_value());
    EXPECT_GT(whole->size(), 64u);
}

// The cap in force is the smaller of the owner's cap and settings_read_cap, and it is inclusive.
TEST_F(SettingsFiles, ReadsAreCappedAtTheSettingsReadCap) {
    // Larger than any settings file: read as damaged, left as it is.
    struct Case {
        std::size_t size;
        bool read;
    };
    for (const auto& [size, read] : std::initializer_list<Case>{
             {settings_read_cap, true},
             {settings_read_cap + 1, false},
             {4 * settings_read_cap, false},
         }) {
        SCOPED_TRACE(size);
        const fs::path file = temp / "hotkeys.json";
        const std::string bytes = object_of_size(size);
        write_bytes(file, bytes);
        EXPECT_EQ(read_json_object(file).has_value(), read);
        // An owner's cap above the settings cap does not lift it.
        EXPECT_EQ(read_json_object_guarded(file, 8 * settings_read_cap).has_value(), read);
        EXPECT_EQ(read_text_guarded(file, 8 * settings_read_cap).has_value(), read);
        // A refused file is never truncated or rewritten.
        EXPECT_EQ(file_bytes(file), bytes);
    }
}

// The kinds of thing planted at a name before a save.
enum class Planted { link_to_victim, dangling_link, pipe, folder };
// The planted thing goes either at the temporary name or at the target itself.
enum class Where { temporary_name, target };

// Something put where a save writes, before the save: a link to another file of the
// user's, a link to where no file is yet, a named pipe nobody reads, or a folder.
TEST_F(SettingsFiles, ReplaceNeverWritesThroughWhatWasPlantedAtItsNames) {
    // All plants but one end in a saved regular file; only a folder at the temporary name stops
    // the save.
    struct Case {
        Planted planted;
        Where where;
        bool saved;
    };
    const std::string content = R"({"mode":"hold","pause":"F9","talk":"F8"})";
    const std::string old_content = R"({"talk":"F7"})";
    const std::string victim_bytes = "the user's other file";
    int index = 0;
    for (const auto& [planted, where, saved] : std::initializer_list<Case>{
             {Planted::link_to_victim, Where::temporary_name, true},
             {Planted::dangling_link, Where::temporary_name, true},
             {Planted::pipe, Where::temporary_name, true},
             {Planted::folder, Where::temporary_name, false},
             {Planted::link_to_victim, Where::target, true},
             {Planted::dangling_link, Where::target, true},
             {Planted::pipe, Where::target, true},
         }) {
        SCOPED_TRACE(::testing::Message() << "case " << index);
        // Each case gets its own folder, so what one case plants cannot affect the next.
        const fs::path folder = temp / ("case" + std::to_string(index++));
        fs::create_directory(folder);
        const fs::path target = folder / "hotkeys.json";
        const fs::path staged = temporary_path_for(target);
        const fs::path victim = folder / "victim.txt";
        const fs::path nowhere = folder / "nowhere.txt";
        write_bytes(victim, victim_bytes);
        // Only when the plant is at the temporary name does the target already hold old bytes, so
        // a refused save can be checked against them.
        if (where == Where::temporary_name) write_bytes(target, old_content);
        const fs::path at = where == Where::target ? target : staged;
        switch (planted) {
            case Planted::link_to_victim:
                fs::create_symlink(victim, at);
                break;
            case Planted::dangling_link:
                fs::create_symlink(nowhere, at);
                break;
            case Planted::pipe:
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                break;
            case Planted::folder:
                fs::create_directory(at);
                write_bytes(at / "inside", "kept");
                break;
        }

        auto result = finishes_promptly(
            [&] { return replace_file(target, content, FolderFailure::stop); }, {at});
        ASSERT_TRUE(result.has_value()) << "the save blocked";
        // A Status converts to true on success; its error text is printed only when the save
        // failed.
        EXPECT_EQ(result->has_value(), saved) << (*result ? "" : result->error());

        EXPECT_EQ(file_bytes(victim), victim_bytes) << "written through a link";
        // symlink_status checks the name itself, so even a dangling link created there would
        // count.
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "created through a link";
        if (saved) {
            // The target must now be a regular file itself and not a link that was left in place.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(file_bytes(target), content);
            EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
        } else {
            EXPECT_EQ(file_bytes(target), old_content);
            // The refused save left the planted folder and what it held untouched.
            EXPECT_EQ(file_bytes(staged / "inside"), "kept");
        }
    }
}

// write_direct refuses both a link and a pipe: the linked file keeps its bytes and the pipe is not
// replaced.
TEST_F(SettingsFiles, DirectWriteOnlyWritesARegularFile) {
    const fs::path victim = temp / "victim.txt";
    write_bytes(victim, "the user's other file");
    const fs::path link = temp / "link-version.txt";
    const fs::path pipe = temp / "pipe-version.txt";
    fs::create_symlink(victim, link);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& target : {link, pipe}) {
        SCOPED_TRACE(target);
        // Passing the pipe lets a write that blocks opening it be released and fail the test.
        auto result = finishes_promptly([&] { return write_direct(target, "0.2.2"); }, {target});
        ASSERT_TRUE(result.has_value()) << "the write blocked";
        EXPECT_FALSE(result->has_value());
    }
    EXPECT_EQ(file_bytes(victim), "the user's other file");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
}

// ".tmp" is added to the whole file name rather than replacing its extension, so "ring.json"
// becomes "ring.json.tmp" and a name that is only ".json" becomes ".json.tmp".
TEST(TemporaryPath, BesideTheTargetWithTmpAppended) {
    struct Case {
        fs::path target, staged;
    };
    for (const auto& [target, staged] : std::initializer_list<Case>{
             {"/s/ai.vellumtide.talk/hotkeys.json", "/s/ai.vellumtide.talk/hotkeys.json.tmp"},
             {"/s/ring.json", "/s/ring.json.tmp"},
             {"/s/last-version.txt", "/s/last-version.txt.tmp"},
             {"/s/noextension", "/s/noextension.tmp"},
             {"/s.d/.json", "/s.d/.json.tmp"},
         }) {
        SCOPED_TRACE(target);
        EXPECT_EQ(temporary_path_for(target), staged);
    }
}

TEST_F(SettingsFiles, LeftoverTemporaryFileIsIgnoredThenOverwritten) {
    const fs::path hotkeys = temp / "hotkeys.json";
    write_bytes(hotkeys, R"({"talk":"F8"})");
    // The leftover is over 5000 bytes, longer than the new content, so a save that reused it
    // without truncation would leave its tail behind.
    write_bytes(temp / "hotkeys.json.tmp", std::string(5000, 'z') + R"({"talk":"F9"})");
    EXPECT_EQ(read_json_object(hotkeys), (json{{"talk", "F8"}}));

    ASSERT_TRUE(replace_file(hotkeys, R"({"talk":"F7"})", FolderFailure::ignore));
    EXPECT_EQ(file_bytes(hotkeys), R"({"talk":"F7"})");
    EXPECT_FALSE(fs::exists(temp / "hotkeys.json.tmp"));
}

// The 28-byte save must replace all 1000 old bytes, with no tail of the longer content left.
TEST_F(SettingsFiles, ReplaceOverwritesLongerContentWhole) {
    const fs::path ring = temp / "ring.json";
    write_bytes(ring, object_of_size(1000));
    ASSERT_TRUE(replace_file(ring, R"({"learntAt":1,"ring":"beta"})", FolderFailure::stop));
    EXPECT_EQ(file_bytes(ring), R"({"learntAt":1,"ring":"beta"})");
}

TEST_F(SettingsFiles, FolderThatCannotBeCreated) {
    // A regular file where the folder should be: no folder can be made there, even by root.
    write_bytes(temp / "roaming", "not a folder");
    // The path runs through the regular file, so the folder it needs cannot be made.
    const fs::path heads = settings / "heads.json";

    // With FolderFailure::stop the save ends at the folder step with a message naming the target.
    auto stopped = replace_file(heads, R"({"enabled":true})", FolderFailure::stop);
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error(), StartsWith("could not create the folder of " + heads.string()));

    // Ignoring the folder failure goes on to the write, which then fails on its own.
    auto ignored = replace_file(heads, R"({"enabled":true})", FolderFailure::ignore);
    ASSERT_FALSE(ignored);
    EXPECT_THAT(ignored.error(), StartsWith("could not write " + heads.string() + ".tmp: "));
    EXPECT_THAT(ignored.error(), HasSubstr("Not a directory"));

    // write_direct also fails there, and the blocking file keeps its bytes.
    EXPECT_FALSE(write_direct(heads, "x"));
    EXPECT_EQ(file_bytes(temp / "roaming"), "not a folder");
}

// When the final rename fails, the target keeps its old state and the temporary file keeps the new
// bytes, which is unlike a failed write.
TEST_F(SettingsFiles, FailedRenameLeavesTargetAndKeepsTheTemporaryFile) {
    // A non-empty folder cannot be replaced by a file.
    const fs::path ring = temp / "ring.json";
    fs::create_directory(ring);
    write_bytes(ring / "inside", "kept");

    auto saved = replace_file(ring, R"({"learntAt":2,"ring":"alpha"})", FolderFailure::stop);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), StartsWith("could not replace " + ring.string() + ": "));
    EXPECT_TRUE(fs::is_directory(ring));
    EXPECT_EQ(file_bytes(ring / "inside"), "kept");
    EXPECT_EQ(file_bytes(temp / "ring.json.tmp"), R"({"learntAt":2,"ring":"alpha"})");
}

// Limits the size of any file this process writes, as a full disk would: writes past the
// limit fail with EFBIG. The tests run as root, so permissions cannot make writes fail.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, because its default action would end the test process at the first
    // write past the limit; ignored, the write fails with EFBIG.
    explicit FileSizeLimit(rlim_t bytes) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        // Only the soft limit is lowered; the hard limit stays as it was, so the destructor can
        // raise the soft limit back.
        limited.rlim_cur = bytes;
        // If setrlimit fails, the limit is not in force, and tests must check active() before
        // relying on it.
        active_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    // Copying is deleted so that only one object restores the limit and the signal handler.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // The old limit is restored before the old handler, so the handler is not restored while the
    // lowered limit is still in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    bool active() const { return active_; }

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
    bool active_ = false;
};

TEST_F(SettingsFiles, WriteFailureMidwayLeavesTheOldFileIntact) {
    const fs::path hotkeys = temp / "hotkeys.json";
    const std::string old_content = R"({"mode":"toggle","pause":"F9","talk":"F8"})";
    // The old content is saved before the limit exists, so it is complete on disk.
    ASSERT_TRUE(replace_file(hotkeys, old_content, FolderFailure::ignore));
    // Larger than the limit, so part of it is written before the failure.
    const std::string new_content = object_of_size(64 * 1024);

    Status saved, direct;
    {
        // The limit lives only in this block, so it is lifted before the checks and the retry
        // below.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        saved = replace_file(hotkeys, new_content, FolderFailure::ignore);
        direct = write_direct(temp / "last-version.txt", new_content);
    }
    ASSERT_FALSE(saved);
    // The failure is reported against the temporary file, whose 64 KiB write passes the 4096-byte
    // limit.
    EXPECT_EQ(saved.error(), "could not write " + hotkeys.string() + ".tmp: File too large");
    EXPECT_EQ(file_bytes(hotkeys), old_content);
    // A failed write removes the partial temporary file, while the target keeps its old bytes.
    EXPECT_FALSE(fs::exists(temp / "hotkeys.json.tmp"));
    ASSERT_FALSE(direct);
    EXPECT_THAT(direct.error(), HasSubstr("File too large"));

    // Once space is back the next save goes through.
    ASSERT_TRUE(replace_file(hotkeys, new_content, FolderFailure::ignore));
    EXPECT_EQ(file_bytes(hotkeys), new_content);
}

// write_direct creates the missing folder and truncates the file: writing the 5-byte "0.2.2" over
// the 6-byte "0.2.10" must not leave a trailing "0".
TEST_F(SettingsFiles, DirectWriteCreatesTheFolderAndTruncates) {
    const fs::path version = *settings_path(paths, "last-version.txt");
    ASSERT_TRUE(write_direct(version, "0.2.10"));
    EXPECT_EQ(file_bytes(version), "0.2.10");
    ASSERT_TRUE(write_direct(version, "0.2.2"));
    EXPECT_EQ(file_bytes(version), "0.2.2");
    EXPECT_FALSE(fs::exists(temporary_path_for(version)));
}

}  // namespace
}  // namespace vt
