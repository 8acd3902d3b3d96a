// Sim: the staged installer's files and process, in memory. The test says what each step
// finds (links, bytes, signature text, final paths, what the started process runs) and
// reads back every call in the order it was made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/staged_installer.hpp"

namespace vt::sim {

class SimStagedInstallerFiles final : public StagedInstallerFiles {
public:
    // Where the running program is; none: it cannot be told.
    std::optional<RunningProgram> running;
    // What the steps find. A path not in `installers`, `signatures` or `folders` cannot be
    // opened ("unreadable").
    std::set<std::filesystem::path> links;
    // Shared, not copied, so that a test can stage an installer of the size cap.
    std::map<std::filesystem::path, std::shared_ptr<const std::string>> installers;
    std::map<std::filesystem::path, std::string> signatures;
    std::map<std::filesystem::path, std::filesystem::path> folders;  // folder → final path
    std::optional<StagedFileFailure> open_failure;                   // for every installer
    std::optional<StagedFileFailure> signature_failure;
    std::optional<std::string> read_failure;
    std::optional<std::filesystem::path> installer_final;  // none: final_path() fails
    std::optional<std::string> identity_failure;
    FileIdentity identity{7, 42};  // of the sealed copy
    std::optional<std::string> start_failure;
    std::optional<FileIdentity> image;  // what the started process runs; none: the copy
    std::optional<std::string> resume_failure;
    std::uint64_t process_id = 4242;

    // What the launch did, in order: "running program <data folder>", "link? <path>", "open
    // <path>", "read <limit>", "signature <path> <limit>", "folder <path>", "final path",
    // "identity", "start <bytes> | <arguments…>", "confirm", "resume", "kill", and "close
    // installer", "close copy", "drop process" as each is released.
    std::vector<std::string> calls;
    // Called with each call as it is made, so that a test can look at the world right then.
    std::function<void(const std::string& call)> on_call;

    void note(std::string call) {
        calls.push_back(std::move(call));
        if (on_call) on_call(calls.back());
    }

    Result<RunningProgram> running_program(const std::filesystem::path& data_folder) override {
        note("running program " + data_folder.string());
        if (!running) return fail("the program's file is no longer where it started");
        return *running;
    }

    bool is_link(const std::filesystem::path& entry) override {
        note("link? " + entry.string());
        return links.contains(entry);
    }

    std::expected<std::unique_ptr<HeldInstaller>, StagedFileError> open_installer(
        const std::filesystem::path& installer) override {
        note("open " + installer.string());
        if (open_failure) return std::unexpected(StagedFileError{*open_failure, "sim"});
        const auto found = installers.find(installer);
        if (found == installers.end())
            return std::unexpected(StagedFileError{StagedFileFailure::unreadable, "missing"});
        return std::make_unique<Held>(*this, found->second);
    }

    std::expected<std::string, StagedFileError> read_signature(
        const std::filesystem::path& signature, std::size_t limit) override {
        note("signature " + signature.string() + " " + std::to_string(limit));
        if (signature_failure) return std::unexpected(StagedFileError{*signature_failure, "sim"});
        const auto found = signatures.find(signature);
        if (found == signatures.end())
            return std::unexpected(StagedFileError{StagedFileFailure::unreadable, "missing"});
        return found->second.substr(0, limit);
    }

    Result<std::filesystem::path> folder_final_path(const std::filesystem::path& folder) override {
        note("folder " + folder.string());
        const auto found = folders.find(folder);
        if (found == folders.end()) return fail("no such folder");
        return found->second;
    }

private:
    class Process final : public StoppedInstaller {
    public:
        explicit Process(SimStagedInstallerFiles& sim) : sim_(sim) {}
        ~Process() override {
            if (!done_) sim_.note("drop process");
        }
        std::uint64_t process_id() const override { return sim_.process_id; }
        Status confirm_image(const FileIdentity& installer) override {
            sim_.note("confirm");
            if (sim_.image.value_or(sim_.identity) != installer) return fail("another image");
            return ok();
        }
        Status resume() override {
            sim_.note("resume");
            if (sim_.resume_failure) return fail(*sim_.resume_failure);
            done_ = true;
            return ok();
        }
        void kill() override {
            sim_.note("kill");
            done_ = true;
        }

    private:
        SimStagedInstallerFiles& sim_;
        bool done_ = false;
    };

    class Sealed final : public SealedInstaller {
    public:
        Sealed(SimStagedInstallerFiles& sim, std::shared_ptr<const std::string> file,
               std::size_t size)
            : sim_(sim), file_(std::move(file)), size_(size) {}
        ~Sealed() override { sim_.note("close copy"); }
        std::span<const std::uint8_t> bytes() const override {
            return {reinterpret_cast<const std::uint8_t*>(file_->data()), size_};
        }
        Result<FileIdentity> identity() const override {
            sim_.note("identity");
            if (sim_.identity_failure) return fail(*sim_.identity_failure);
            return sim_.identity;
        }
        Result<std::unique_ptr<StoppedInstaller>> start_stopped(
            std::span<const std::string> arguments) override {
            std::string call = "start " + file_->substr(0, size_) + " |";
            for (const auto& argument : arguments) call += " " + argument;
            sim_.note(call);
            if (sim_.start_failure) return fail(*sim_.start_failure);
            return std::make_unique<Process>(sim_);
        }

    private:
        SimStagedInstallerFiles& sim_;
        std::shared_ptr<const std::string> file_;
        std::size_t size_;
    };

    class Held final : public HeldInstaller {
    public:
        Held(SimStagedInstallerFiles& sim, std::shared_ptr<const std::string> file)
            : sim_(sim), file_(std::move(file)) {}
        ~Held() override { sim_.note("close installer"); }
        Result<std::unique_ptr<SealedInstaller>> read_sealed(std::uint64_t limit,
                                                             const SealedPieces& each) override {
            sim_.note("read " + std::to_string(limit));
            if (sim_.read_failure) return fail(*sim_.read_failure);
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(limit, file_->size()));
            const auto* data = reinterpret_cast<const std::uint8_t*>(file_->data());
            // In uneven pieces, as a real read may land them.
            for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 2 + 1) {
                piece = std::min(piece, size - at);
                each({data + at, piece});
            }
            return std::make_unique<Sealed>(sim_, file_, size);
        }
        Result<std::filesystem::path> final_path() override {
            sim_.note("final path");
            if (!sim_.installer_final) return fail("no final path");
            return *sim_.installer_final;
        }

    private:
        SimStagedInstallerFiles& sim_;
        std::shared_ptr<const std::string> file_;
    };
};

}  // namespace vt::sim
