/*
 * Renders strings, optional strings and errno values in a quoted, escaped debug form for messages
 * and log lines. debug_str walks the text byte by byte: it escapes quotes and backslashes itself,
 * and asks control_at whether a terminal control character starts at the current position. When
 * one does, append_control_escape writes its escape and the whole encoded sequence is skipped.
 * debug_option and io_error_debug build on debug_str, and io_error_kind maps errno values to kind
 * names.
 */
#include "engine/util/debug_format.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace kavri {

std::string debug_str(std::string_view text) {
  std::string out;
  // Room for the two quotes; escapes can still make the string grow past this.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
      ++i;
    } else if (auto [cp, len] = control_at(text.substr(i)); len != 0) {
      append_control_escape(out, cp);
      i += len;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_option(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_str(*text) + ")";
}

std::string_view io_error_kind(int e) {
  switch (e) {
    case E2BIG: return "ArgumentListTooLong";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EBUSY: return "ResourceBusy";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EDEADLK: return "Deadlock";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EEXIST: return "AlreadyExists";
    case EFBIG: return "FileTooLarge";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENOENT: return "NotFound";
    case ENOMEM: return "OutOfMemory";
    case ENOSPC: return "StorageFull";
    case ENOSYS: return "Unsupported";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENOTCONN: return "NotConnected";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EPIPE: return "BrokenPipe";
    case EROFS: return "ReadOnlyFilesystem";
    case ESPIPE: return "NotSeekable";
    case ESTALE: return "StaleNetworkFileHandle";
    case ETIMEDOUT: return "TimedOut";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    // Both errno values share one kind.
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EAGAIN: return "WouldBlock";
    // Any unlisted value, 0 included.
    default: return "Uncategorized";
  }
}

std::string io_error_debug(int errnum) {
  // The doubled braces print literal braces. The system message goes through debug_str, so it
  // appears quoted and escaped.
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", errnum, io_error_kind(errnum),
                     debug_str(std::strerror(errnum)));
}

}  // namespace kavri
