/*
 * Appends formatted log entries to one file and moves that file aside when the next entry would
 * take it past the size limit. sink_it_ opens the file on demand, rotates if needed and writes;
 * rotate closes and renames the file and then calls cleanup, which removes surplus or aged files.
 * The base sink calls sink_it_ and flush_ with its mutex held, so file_ and size_ need no lock of
 * their own.
 */
#include "common/rotating_file_sink.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace tavrin::log {

RotatingFileSink::RotatingFileSink(std::string path, std::size_t max_bytes, std::size_t keep, int max_age_days)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), max_age_days_(max_age_days) {}

RotatingFileSink::~RotatingFileSink() {
    if (file_) std::fclose(file_);
}

bool RotatingFileSink::open() {
    // Called before every write, so a failed open is tried again with the next entry.
    if (file_) return true;
    std::error_code ec;
    fs::path dir = fs::path(path_).parent_path();
    if (!dir.empty() && !fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0755);
    }
    file_ = std::fopen(path_.c_str(), "a");
    if (!file_) {
        std::fprintf(stderr, "can't open new logfile: %s\n", path_.c_str());
        return false;
    }
    struct stat st {};
    // The file is opened for appending, so counting starts from what an earlier run left in it.
    size_ = ::fstat(fileno(file_), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (!open()) return;
    // With a limit of 100 and 80 bytes written, a 20-byte entry still fits and a 21-byte one
    // rotates. An empty file is not rotated, so an entry larger than the limit is written whole.
    if (size_ > 0 && size_ + buf.size() > max_bytes_) {
        rotate();
        if (!open()) return;
    }
    std::fwrite(buf.data(), 1, buf.size(), file_);
    size_ += buf.size();
}

void RotatingFileSink::flush_() {
    if (file_) std::fflush(file_);
}

// Rotated names put the local time between the stem and the extension:
// "daemon-x_6.0.log" becomes "daemon-x_6.0-2024-03-01T09-15-02.123.log".
void RotatingFileSink::rotate() {
    // Closing first puts buffered text into the file being renamed, and the null pointer makes the
    // next open() start a file at path_.
    std::fclose(file_);
    file_ = nullptr;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm {};
    localtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    fs::path p(path_);
    // Milliseconds are padded to three digits, 7 becoming "007", so that names of equal width sort
    // by time in cleanup.
    std::string rotated = (p.parent_path() / (p.stem().string() + "-" + stamp + "." +
                                              (ms < 100 ? (ms < 10 ? "00" : "0") : "") + std::to_string(ms) +
                                              p.extension().string()))
                              .string();
    std::error_code ec;
    fs::rename(path_, rotated, ec);
    if (ec) std::fprintf(stderr, "can't rename log file: %s\n", ec.message().c_str());
    cleanup();
}

void RotatingFileSink::cleanup() {
    fs::path p(path_);
    std::string prefix = p.stem().string() + "-";
    std::string ext = p.extension().string();
    std::vector<fs::path> old;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p.parent_path(), ec)) {
        std::string name = e.path().filename().string();
        // The live file has no "-" after its stem, so it does not match. The length test demands
        // some text between prefix and extension.
        if (name.size() > prefix.size() + ext.size() && name.starts_with(prefix) && name.ends_with(ext))
            old.push_back(e.path());
    }
    // The time stamp sorts lexically, newest last.
    std::sort(old.begin(), old.end());
    auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24 * max_age_days_);
    for (std::size_t i = 0; i < old.size(); ++i) {
        // With seven files and keep_ at 5, indexes 0 and 1 see 7 and 6 files left and are removed;
        // index 2 sees 5 and stays.
        bool too_many = old.size() - i > keep_;
        // A failed time lookup returns the smallest time, which would look too old, so ec is
        // tested after the call.
        bool too_old = fs::last_write_time(old[i], ec) < limit && !ec;
        if (too_many || too_old) fs::remove(old[i], ec);
    }
}

}  // namespace tavrin::log
