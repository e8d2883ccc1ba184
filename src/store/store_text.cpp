/*
 * Reads, trims and splits text for the store's loaders, and removes files. The functions returning
 * `std::string_view` point into the caller's text, so that text must outlive the results. Failures
 * of the system calls made here come back as values carrying the path and the system's message.
 */
#include "store/store_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

namespace jx::store_detail {

std::string_view trim_white(std::string_view text) {
  if (is_valid_utf8(text)) return trim_unicode(text);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

Result<std::string> read_file_capped(const std::filesystem::path& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // `errno` is saved first because building the message can overwrite it.
    const int err = errno;
    return Error(path.string() + ": " + std::strerror(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
  }
  // The one extra byte reveals a file that is too long: with a limit of 4, a 9-byte file fills 5
  // bytes, and 5 > 4 is refused below.
  std::string out(max_bytes + 1, '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A read interrupted by a signal is repeated; short reads just advance `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error(path.string() + ": " + std::strerror(err), ErrorKind::kIo);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done > max_bytes) return Error(path.string() + ": 文件过大", ErrorKind::kInvalidInput);
  out.resize(done);
  return out;
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line feed the rest becomes empty, which ends the loop. "a\n\nb\n" gives "a", ""
    // and "b".
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

Status remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error(path.string() + ": " + std::strerror(errno), ErrorKind::kIo);
  }
  return Ok{};
}

}  // namespace jx::store_detail
