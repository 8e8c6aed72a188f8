// Flight-controller telemetry: attitude, speed, altitude, GPS date, time and position and flight
// status from the drone into the peripheral cache, from which every line frame takes its metadata.
#pragma once

#include <atomic>
#include <cstdint>

#include "psdk_api.h"

// The first fused altitude received is the zero of the relative altitude (once per process).
extern bool firstHeightFlag;
extern float referenceHeight;
// Latest flight status: stored by the subscription callback thread, read by the trigger hook.
extern std::atomic<E_DjiFcSubscriptionFlightStatus> g_status_flight;

// Subscribes the ten topics in order and starts "user_subscription_task". 0; 255 when the
// subscription module or a topic fails (the topics after it are not subscribed, and the task is not
// started) or the task cannot be created.
T_DjiReturnCode DjiTest_FcSubscriptionStartService();

// Task: every second reads the latest velocity, GPS position and GPS details, which are printed only
// when the show flag is set.
void *UserFcSubscription_Task(void *arg);

// Topic callbacks: each converts its payload into the peripheral cache under tiffLock and returns 0.
// A payload shorter than its record is ignored; the flight status is stored only when dataSize is 1.
T_DjiReturnCode DjiTest_FcSubscriptionReceiveQuaternionCallback(const uint8_t *data, uint16_t dataSize,
                                                                const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveVelocityCallback(const uint8_t *data, uint16_t dataSize,
                                                                const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveAltitudeFusedCallback(const uint8_t *data, uint16_t dataSize,
                                                                     const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveHeightRelativeCallback(const uint8_t *data, uint16_t dataSize,
                                                                      const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGPSDateCallback(const uint8_t *data, uint16_t dataSize,
                                                               const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGPSTimeCallback(const uint8_t *data, uint16_t dataSize,
                                                               const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGPSDetailsCallback(const uint8_t *data, uint16_t dataSize,
                                                                  const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveStatusCallback(const uint8_t *data, uint16_t dataSize,
                                                              const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGpsPositionCallback(const uint8_t *data, uint16_t dataSize,
                                                                   const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode PsdkApp_DataSubscriptionReceiveFusedPositionCallback(const uint8_t *data, uint16_t dataSize,
                                                                     const T_DjiDataTimestamp *timestamp);

// Not called by the camera: a 20-second demonstration that reads and prints three topics once a
// second; the print flag toggle; the satellites the demonstration last saw (227 for NULL).
T_DjiReturnCode DjiTest_FcSubscriptionRunSample();
T_DjiReturnCode DjiTest_FcSubscriptionDataShowTrigger();
T_DjiReturnCode DjiTest_FcSubscriptionGetTotalSatelliteNumber(uint8_t *number);
