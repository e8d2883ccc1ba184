/*
 * Locates the RustDesk client, builds its command line and starts it, with each step running only
 * if the one before it succeeded. A program in an install folder is taken for being a regular file
 * there, while the copy beside the program must also match a known length and digest. The first
 * failure becomes the Status that the launch thread sends.
 */
#include "services/rustdesk.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/bytes.h"
#include "base/text.h"
#include "crypto/sha256.h"

namespace jx {
namespace {

constexpr size_t kDigestBlockBytes = 64 * 1024;

Error not_found() { return Error(std::strerror(ENOENT), ErrorKind::kNotFound); }

// Whether `path` is exactly the accepted release: the length first, then the digest.
bool is_accepted_release(const std::filesystem::path& path, const OutsidePrograms& programs) {
  if (programs.rustdesk_portable_sha256.empty()) return false;  // no release is known
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::error_code error;
  const uintmax_t length = std::filesystem::file_size(path, error);
  // The error is tested as well because a failed file_size returns the largest uintmax_t, not a
  // length.
  if (error || length != programs.rustdesk_portable_length) return false;
  Sha256 digest;
  std::string block(kDigestBlockBytes, '\0');
  // The last read usually comes up short and sets the stream's end state, yet gcount still gives
  // the bytes to hash. A file of 65,546 bytes is read as 65,536 and then 10.
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (file.bad()) return false;
    digest.add(std::string_view(block.data(), static_cast<size_t>(file.gcount())));
  }
  const Key32 sum = digest.finish();
  // This compares text, so the configured digest must use the letter case that to_hex writes.
  return to_hex(ByteView(sum.data(), sum.size())) == programs.rustdesk_portable_sha256;
}

}  // namespace

Result<std::filesystem::path> find_rustdesk(const OutsidePrograms& programs) {
  for (const std::filesystem::path& dir : programs.install_dirs) {
    const std::filesystem::path candidate = dir / "rustdesk";
    if (is_absolute_regular_file(candidate)) return candidate;
  }
  // An empty folder would leave only the bare file name, which would be looked up in the current
  // folder.
  if (programs.program_dir.empty()) return not_found();
  const std::filesystem::path portable = programs.program_dir / kRustDeskPortableName;
  if (is_accepted_release(portable, programs) && is_absolute_regular_file(portable)) return portable;
  return not_found();
}

Result<LaunchSpec> rustdesk_command(const std::filesystem::path& program, std::string_view id) {
  LaunchSpec spec{program.string(), {}, {}};
  if (id.empty()) return spec;
  // Since only digits pass, the ID cannot be taken for another option: "123456" is accepted, "-1"
  // and "12 34" are refused.
  for (char c : id) {
    if (c < '0' || c > '9') return Error(std::strerror(EINVAL), ErrorKind::kInvalidInput);
  }
  spec.arguments = {"--connect", std::string(id)};
  return spec;
}

void rustdesk_launch_thread(const OutsidePrograms& programs, Sender<Status> result, std::string id,
                            std::shared_ptr<RepaintHandle> repaint) {
  Status outcome;
  Result<std::filesystem::path> program = find_rustdesk(programs);
  if (!program.ok()) {
    outcome = program.error();
  } else if (Result<LaunchSpec> spec = rustdesk_command(*program, id); !spec.ok()) {
    outcome = spec.error();
  } else if (Result<std::unique_ptr<LaunchedProcess>> child = launch_process(*spec); !child.ok()) {
    outcome = child.error();
  }
  // A started client is left to run; dropping its handle hands it to the launcher's reaper.
  (void)result.try_send(std::move(outcome));
  // Requested after the send, so that the frame it wakes can already find the outcome.
  if (repaint) repaint->request_repaint_after(0);
}

}  // namespace jx
