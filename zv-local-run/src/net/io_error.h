// I/O failures as values: a category (the names the server client's failure texts use) and a
// message. Tunnel and connection failures travel as these.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace boost::system {
class error_code;
}

namespace net {

enum class IoKind {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown,
  BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty,
  ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut,
  WriteZero, StorageFull, NotSeekable, QuotaExceeded, FileTooLarge, ResourceBusy,
  ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks, InvalidFilename,
  ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress,
  TooManyOpenFiles, InputOutputError, Other, Uncategorized,
};

std::string_view io_kind_name(IoKind kind);

// The category of an operating-system error number (Uncategorized when it has none).
IoKind io_kind_of_errno(int err);
// The category of an Asio/system error: system errors by number, end of stream as UnexpectedEof.
IoKind io_kind_of(const boost::system::error_code& ec);
// Whether the error comes from the operating system (or the end of a stream).
bool is_os_error(const boost::system::error_code& ec);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
};

}  // namespace net
