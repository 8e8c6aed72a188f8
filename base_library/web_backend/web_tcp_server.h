// The web backend's TCP server as both cameras run it: a listening socket on 127.0.0.1, one client
// at a time, each receive handed whole to the program's request parser. The requests, their answers
// and the thread that runs the loop belong to each program.
#pragma once

#include <atomic>

// Host seam: the server creates its socket through this in place of socket(); NULL restores it.
using WebSocketFunc = int (*)(int domain, int type, int protocol);

// What a program hands the loop.
struct WebTcpServerSettings {
    const std::atomic<int> *port;  // read at each bind; 0 for any free port
    int recvMax;                   // bytes taken per receive
    int socketFailuresMax;         // consecutive socket() failures before shutdownProgram runs
    const char *shutdownProgram;   // run in place of the process with the argument "shutdown"
    int (*parse)(char *request);   // answers one terminated request through webTcpSend
    void (*onRequest)();           // called before each request is parsed
    void (*onListen)();            // called each time a new listening socket is up; may be NULL
    // Sent in place of parsing a receive that fills recvMax bytes, since it may be cut off; NULL
    // parses it as it stands.
    const char *fullBufferAnswer;
};

// Runs the server for the life of the process, building its socket again after errors.
[[noreturn]] void webTcpServe(const WebTcpServerSettings &settings);

// Sends the text as it stands on the client socket: the bytes sent, or -1 (also for NULL).
int webTcpSend(const char *text);

// The port of the listening socket, 0 while none is bound.
int webTcpBoundPort();
void webTcpSetSocketHook(WebSocketFunc hook);
