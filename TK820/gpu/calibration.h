// Radiometric calibration of the five mono bands: the coefficients read from the calibration file,
// the vignetting correction matrices and the band-registration maps the GPU uses.
#pragma once

// Fills the band table of coefficients from "calibrationData.ini"; a missing file leaves every value
// at its default. Always 0. Called by loadConfig at start-up, before the GPU thread starts.
int initCalibrationPara();
