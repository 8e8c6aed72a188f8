// Double of the media binds module (Hisilicon/qz_sys) until the module is built: it journals its
// calls and answers as the test sets it.
#include "Hisilicon/qz_sys.h"

#include "doubles.h"

int QZ_SYS_VPSSBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn) {
    zeltest::DoubleEntry("QZ_SYS_VPSSBindVO")
        .num("grp", vpssGrp)
        .num("chn", vpssChn)
        .num("layer", voLayer)
        .num("voChn", voChn)
        .record();
    return static_cast<int>(zeltest::doubleAnswer("QZ_SYS_VPSSBindVO", 0));
}

int QZ_SYS_VPSSUnBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn) {
    zeltest::DoubleEntry("QZ_SYS_VPSSUnBindVO")
        .num("grp", vpssGrp)
        .num("chn", vpssChn)
        .num("layer", voLayer)
        .num("voChn", voChn)
        .record();
    return static_cast<int>(zeltest::doubleAnswer("QZ_SYS_VPSSUnBindVO", 0));
}

// The size table and the bind go straight to the media stand-in, so the encoder channels built on
// them are real.
HI_S32 QZ_SYS_getPicSize(QZ_PIC_SIZE_E enPicSize, SIZE_S *pstSize) {
    static constexpr SIZE_S kSizes[QZ_PIC_BUTT] = {
        {352, 288},   {720, 576},   {720, 480},   {640, 480},   {1024, 768},  {1280, 720},  {1280, 960},
        {1920, 1080}, {1280, 1080}, {2048, 1536}, {2592, 1520}, {2592, 1944}, {3840, 2160}, {4096, 2160},
        {3000, 3000}, {4056, 3040}, {7680, 4320}, {3840, 8640}, {1080, 1280}, {3280, 2464}, {2464, 3280},
    };
    if (pstSize == nullptr || enPicSize < QZ_PIC_CIF || enPicSize >= QZ_PIC_BUTT) return -1;
    *pstSize = kSizes[enPicSize];
    return 0;
}

HI_S32 QZ_SYS_VPSSBindVENC(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 VencChn) {
    zeltest::DoubleEntry("QZ_SYS_VPSSBindVENC").num("grp", VpssGrp).num("chn", VpssChn).num("venc", VencChn).record();
    const MPP_CHN_S src{HI_ID_VPSS, VpssGrp, VpssChn}, dst{HI_ID_VENC, 0, VencChn};
    return HI_MPI_SYS_Bind(&src, &dst);
}
