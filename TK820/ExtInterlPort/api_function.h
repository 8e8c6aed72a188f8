// The API port's command set: the handler table of the API channel and the handlers that answer the
// host's commands, all run on the port's worker thread.
#pragma once

struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

// Builds the handler table (heartbeat slot and command zones) and stores it in channel->apisPort;
// on allocation failure the channel keeps no table. NULL is ignored.
void loadApisProtocolFunction(ApiProtocolHandleinfo *channel);
