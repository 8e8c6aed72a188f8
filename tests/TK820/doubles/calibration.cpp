// Double of the radiometric calibration module (gpu/calibration) until the module is built: it
// journals its calls and answers as the test sets it.
#include "gpu/calibration.h"

#include "doubles.h"

int initCalibrationPara() {
    zeltest::DoubleEntry("initCalibrationPara").record();
    return static_cast<int>(zeltest::doubleAnswer("initCalibrationPara", 0));
}
