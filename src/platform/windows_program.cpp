/*
 * Tells a Windows program by its file and finds the Wine loader that can run it.
 * is_windows_program checks the 64-byte DOS header for "MZ", reads the little-endian offset stored
 * at 0x3C, and looks for "PE\0\0" there, using read_exactly for both reads. A file too short for
 * either read counts as not a Windows program, while a read error fails.
 */
#include "platform/windows_program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/environment.hpp"
#include "platform/fs.hpp"

namespace qv::platform {
namespace {

// The MS-DOS header: "MZ", and at 0x3C the offset of the PE header.
constexpr std::size_t kDosHeaderBytes = 64;
constexpr std::size_t kPeOffsetField = 0x3C;
constexpr std::uint32_t kMaxPeOffset = 1u << 20;
constexpr char kDosMagic[] = {'M', 'Z'};
constexpr char kPeSignature[] = {'P', 'E', '\0', '\0'};

// Reads exactly `size` bytes at `offset`: false at an earlier end of file.
Result<bool> read_exactly(int fd, std::uint64_t offset, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    // An interrupted pread is retried at the same position.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(errno);
    // pread returns 0 at end of file, so a file shorter than asked yields false rather than an
    // error.
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<bool> is_windows_program(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
  const UniqueFd fd = QV_TRY(open_fd(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  std::array<char, kDosHeaderBytes> header{};
  if (!QV_TRY(read_exactly(fd.get(), 0, header.data(), header.size()))) return false;
  if (std::memcmp(header.data(), kDosMagic, sizeof kDosMagic) != 0) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
  // The field is little-endian: bytes 80 00 00 00 give offset 0x80.
  const std::uint32_t offset = byte(kPeOffsetField) | byte(kPeOffsetField + 1) << 8 |
                               byte(kPeOffsetField + 2) << 16 | byte(kPeOffsetField + 3) << 24;
  if (offset > kMaxPeOffset) return false;
  char signature[sizeof kPeSignature] = {};
  if (!QV_TRY(read_exactly(fd.get(), offset, signature, sizeof signature))) return false;
  return std::memcmp(signature, kPeSignature, sizeof kPeSignature) == 0;
}

bool loader_may_run_despite(const Error& start_error) {
  const auto code = start_error.os_code();
  return code == ENOEXEC || code == EACCES;
}

std::optional<std::filesystem::path> find_wine_loader() {
  // A relative or empty WINELOADER is ignored and the PATH search decides.
  if (auto loader = environment_variable("WINELOADER"); loader && !loader->empty() && loader->front() == '/') {
    if (is_executable_file(*loader)) return std::filesystem::path(*loader);
  }
  return find_program_on_path("wine");
}

}  // namespace qv::platform
