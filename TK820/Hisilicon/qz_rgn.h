// OSD regions on the live and recorded streams, and the crop that zooms the colour view.
#pragma once

// Shows (enable not 0) or hides the OSD regions.
void RGNShow(int enable);
// Crops the colour view by size (0: no crop); the same size again does nothing.
void zoom(int size);
// Asks the OSD thread to show the label and colour scale of GPU algorithm type.
void RgnSync(unsigned type);
