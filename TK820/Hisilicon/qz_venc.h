// Video encoding: the encoder channels, switching them on and off, and the stream thread that hands
// every encoded output to its consumer.
#pragma once

// Starts (en not 0) or stops receiving frames on encoder channel ch.
void vencStreamControl(unsigned ch, unsigned en);
