// The web backend's TCP server as both cameras run it: a listening socket on 127.0.0.1, one client
// at a time, each receive handed whole to the program's request parser. The requests and their
// answers belong to each program, which runs the loop on its own thread.
#pragma once

// The port the on-device web server connects to.
constexpr int WEB_BACKEND_PORT = 9666;

// Host seam: the server creates its socket through this in place of socket(); NULL restores it.
using WebSocketFunc = int (*)(int domain, int type, int protocol);

// What a program hands the loop.
struct WebTcpServerSettings {
    int recvMax;                   // bytes taken per receive
    int socketFailuresMax;         // consecutive socket() failures before shutdownProgram runs
    const char *shutdownProgram;   // run in place of the process with the argument "shutdown"
    int (*parse)(char *request);   // answers one terminated request through webAck
    void (*onRequest)();           // called before each request is parsed
    void (*onListen)();            // called each time a new listening socket is up; may be NULL
    // Sent in place of parsing a receive that fills recvMax bytes, since it may be cut off; NULL
    // parses it as it stands.
    const char *fullBufferAnswer;
};

// Starts the program's server thread, detached: 0, or -1 when it cannot be created (logged with the
// name of the programs' starter, startWebCommunicationThread).
int webTcpStartThread(void *(*thread)(void *));

// Runs the server for the life of the process, building its socket again after errors.
[[noreturn]] void webTcpServe(const WebTcpServerSettings &settings);

// Sends the text as it stands on the client socket: the bytes sent, or -1 (also for NULL).
int webAck(const char *text);

// The port the server binds (WEB_BACKEND_PORT unless set). Tests set 0 for any free port; a change
// applies when the server next binds. getWebBackendBoundPort: the port of the listening socket, 0
// while none is bound.
void setWebBackendPort(int port);
int getWebBackendBoundPort();
void setWebSocketHook(WebSocketFunc hook);
