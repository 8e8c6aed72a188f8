// Writing a whole frame to a link's descriptor (socket, pipe or serial port) without letting a
// vanished peer raise SIGPIPE: the send ports of the channels write through here.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all len bytes, retrying short writes and EINTR. Sockets are written with MSG_NOSIGNAL;
// other descriptors with SIGPIPE held back for the calling thread and discarded if the write raised
// it. len, or -1 with errno set (EPIPE when the peer has gone).
ssize_t apiLinkWrite(int fd, const void *data, size_t len);
