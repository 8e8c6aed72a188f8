// The stand-ins' control socket: one thread polls the listening socket, its clients and a stop pipe.
#include "standin_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zelstandin {

namespace {

// Bytes received after the last line end stay in pending until a later recv brings the rest of
// that line.
struct Client {
    int fd;
    std::string pending;
};

// Answers every complete line the client has sent; false when the client has gone.
bool serveClient(Client &cl, ControlFunc control) {
    char buf[1024];
    // One read of at most 1024 bytes per wake; poll reports the socket readable again while more
    // is waiting.
    const ssize_t n = recv(cl.fd, buf, sizeof buf, 0);
    // 0 is the client closing and a negative value an error; either way the caller drops the
    // client along with any unfinished line in pending.
    if (n <= 0) return false;
    cl.pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Example: pending "a\nb" answers "a" and keeps "b" until its line end arrives.
    while ((nl = cl.pending.find('\n')) != std::string::npos) {
        std::string line = cl.pending.substr(0, nl);
        cl.pending.erase(0, nl + 1);
        // A line ended by "\r\n" is answered like one ended by "\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string answer = control(line) + "\n";
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error here instead of a SIGPIPE
        // to the process.
        if (send(cl.fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return false;
    }
    return true;
}

void controlLoop(int listener, int stopFd, ControlFunc control) {
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt on every pass because clients come and go: slot 0 is the stop pipe, slot 1 the
        // listener, and client i sits in slot i + 2.
        std::vector<pollfd> fds{{stopFd, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Client &cl : clients) fds.push_back({cl.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the stop pipe, data or hang-up, ends the loop before clients are served.
        if (fds[0].revents != 0) break;
        // Walking backwards lets erase remove client i without shifting the clients still to
        // visit, whose slots stay i + 2; new clients are appended only after this walk.
        for (size_t i = clients.size(); i-- > 0;) {
            if (fds[i + 2].revents == 0 || serveClient(clients[i], control)) continue;
            close(clients[i].fd);
            clients.erase(clients.begin() + static_cast<long>(i));
        }
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is ignored and the listener is polled again on the next pass.
            if (fd >= 0) clients.push_back({fd, {}});
        }
    }
    for (const Client &cl : clients) close(cl.fd);
}

}  // namespace

int controlSocketStart(ControlSocket &s, const std::string &path, const char *threadName,
                       ControlFunc control) {
    std::lock_guard<std::mutex> lk(s.m);
    if (s.thread.joinable()) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const size_t slash = path.rfind('/');
    // Only the last directory level is made and its failure is ignored; a missing parent then
    // shows up as a bind error.
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || bind(l, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 8) != 0 ||
        pipe2(s.stopPipe, O_CLOEXEC) != 0) {
        // errno is saved because close could overwrite the cause of the failure.
        const int err = errno;
        if (l >= 0) close(l);
        errno = err;
        return -1;
    }
    s.listener = l;
    s.path = path;
    const int stopFd = s.stopPipe[0];
    const std::string name = threadName;
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    // The new thread takes its signal mask from the thread creating it, so SIGIO is blocked only
    // around the creation and the caller's mask is restored after.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    // The lambda captures copies, so threadName need not outlive this call.
    s.thread = std::thread([l, stopFd, control, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        controlLoop(l, stopFd, control);
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

void controlSocketStop(ControlSocket &s) {
    std::lock_guard<std::mutex> lk(s.m);
    if (!s.thread.joinable()) return;
    // The byte makes the stop pipe readable, which ends controlLoop.
    if (write(s.stopPipe[1], "x", 1) != 1) {
        // One byte into an empty pipe always fits.
    }
    // Joining before the closes keeps the thread from polling descriptors that are already closed.
    s.thread.join();
    close(s.listener);
    close(s.stopPipe[0]);
    close(s.stopPipe[1]);
    unlink(s.path.c_str());
    s.listener = s.stopPipe[0] = s.stopPipe[1] = -1;
}

std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> w;
    // Reading with >> skips any run of white space; an empty or blank line gives no words.
    std::istringstream in{std::string(line)};
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

bool parseNumber(std::string_view text, long long *out) {
    const std::string s(text);
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    // Base 0: "0x1F" gives 31 and "010" gives 8; leading white space is skipped, so " 5" gives 5,
    // while "12a" leaves end on 'a' and fails.
    const long long v = strtoll(s.c_str(), &end, 0);
    // errno is cleared before the call because strtoll only sets it, to ERANGE, on overflow.
    if (*end != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

}  // namespace zelstandin
