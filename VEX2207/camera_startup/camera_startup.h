// What the program's start-up does itself besides starting the modules: the camera's Ethernet
// address, the status monitor's sensor-channel check, and the key GPIO that this board never uses.
#pragma once

#include <cstdint>

// Descriptor of "/dev/hsi_gpio" once key_signal_init has opened it; -1 before (and after a failure).
extern int keySignal;

// Sets the Ethernet address through the command server: factory mode (appType 1) the factory
// address alone, otherwise the product address and a default gateway at .1 of its network. 0; -1
// (logged) when a command failed, in which case the gateway is not set after a failed address.
int setCameraIp();

// The status monitor's sensor-channel check: every channel of this camera is good. Stores 0 and
// returns 0; -1 for NULL.
int checkSenserChannelStatus(uint8_t *status);

// Opens "/dev/hsi_gpio" read-write and switches it with ioctl 4. No caller in this program. 0.
int key_signal_init();
