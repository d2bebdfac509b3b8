// Error-number to category mapping.

#include "net/io_error.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>

namespace net {

// Turns operating-system and Asio errors into IoKind values, and those into printable names.
// io_kind_of takes a whole error code: it settles end of stream itself, hands system numbers to
// io_kind_of_errno and calls the rest Other. is_os_error applies the same category test, so a code
// it accepts gets its kind by number or as UnexpectedEof. io_kind_name indexes its table with the
// enum's value, so the table must list the names in the order of IoKind.
std::string_view io_kind_name(IoKind kind) {
  static constexpr std::string_view kNames[] = {
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
      "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
      "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
      "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
      "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
      "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
      "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
      "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles",
      "InputOutputError", "Other", "Uncategorized",
  };
  // There is no range check, and the table's length comes from its own list. An enumerator added
  // without its name would shift the later names or read past the end.
  return kNames[static_cast<int>(kind)];
}

IoKind io_kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EPERM: case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so a second case label for it would not compile.
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EINPROGRESS: return IoKind::InProgress;
    case EMFILE: return IoKind::TooManyOpenFiles;
    case EIO: return IoKind::InputOutputError;
    // Numbers without a category of their own end here, such as ECANCELED from a cancelled Asio
    // operation.
    default: return IoKind::Uncategorized;
  }
}

bool is_os_error(const boost::system::error_code& ec) {
  // Name-lookup and TLS failures carry categories of their own, so they answer false here.
  return ec.category() == boost::system::system_category() ||
         ec.category() == boost::system::generic_category() || ec == boost::asio::error::eof;
}

IoKind io_kind_of(const boost::system::error_code& ec) {
  // This test comes first because Asio's end of stream is not in a system category and would
  // otherwise fall through to Other.
  if (ec == boost::asio::error::eof) return IoKind::UnexpectedEof;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return io_kind_of_errno(ec.value());
  }
  return IoKind::Other;
}

}  // namespace net
