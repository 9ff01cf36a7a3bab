#include "platform/jpeg_turn.h"

#include <turbojpeg.h>

#include <memory>

#include "platform/exif.h"

namespace tessary::platform {

namespace {

// A point's move under each of the eight turns and mirrors, as a 2x2 matrix on (x, y) with y
// pointing down: {a, b, c, d} takes (x, y) to (a x + b y, c x + d y).
struct Matrix {
    int a, b, c, d;
    bool operator==(const Matrix&) const = default;
};
Matrix operator*(const Matrix& m, const Matrix& n) {  // n first, then m
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.c * n.a + m.d * n.c, m.c * n.b + m.d * n.d};
}

struct Operation {
    int op;  // TJXOP_...
    Matrix move;
};
constexpr Operation kOperations[] = {
    {TJXOP_NONE, {1, 0, 0, 1}},       {TJXOP_HFLIP, {-1, 0, 0, 1}},     {TJXOP_VFLIP, {1, 0, 0, -1}},
    {TJXOP_TRANSPOSE, {0, 1, 1, 0}},  {TJXOP_TRANSVERSE, {0, -1, -1, 0}}, {TJXOP_ROT90, {0, -1, 1, 0}},
    {TJXOP_ROT180, {-1, 0, 0, -1}},   {TJXOP_ROT270, {0, 1, -1, 0}},
};
// What an EXIF orientation asks to be done to the stored picture to show it upright.
constexpr int kOrientationOp[9] = {TJXOP_NONE,      TJXOP_NONE,  TJXOP_HFLIP, TJXOP_ROT180,    TJXOP_VFLIP,
                                   TJXOP_TRANSPOSE, TJXOP_ROT90, TJXOP_TRANSVERSE, TJXOP_ROT270};

Matrix moveOf(int op) {
    for (const Operation& o : kOperations)
        if (o.op == op) return o.move;
    return {1, 0, 0, 1};
}
int opOf(const Matrix& m) {
    for (const Operation& o : kOperations)
        if (o.move == m) return o.op;
    return TJXOP_NONE;
}

// Which edges must be whole blocks for the operation to move them losslessly (libjpeg's rule:
// the edges that end up on the left or top lose their partial blocks).
bool needsWholeColumns(int op) {
    return op == TJXOP_HFLIP || op == TJXOP_ROT270 || op == TJXOP_TRANSVERSE || op == TJXOP_ROT180;
}
bool needsWholeRows(int op) {
    return op == TJXOP_VFLIP || op == TJXOP_ROT90 || op == TJXOP_TRANSVERSE || op == TJXOP_ROT180;
}

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjFree {
    void operator()(unsigned char* p) const { tjFree(p); }
};

// Sets the orientation tag of the turned file's EXIF block to 1, in place.
void markUpright(std::vector<std::uint8_t>& file) {
    const std::span<const std::uint8_t> block = FindExifBlock(file);
    if (block.empty()) return;
    const auto facts = ReadExif(block);
    if (!facts || !facts->orientationOffset) return;
    const std::size_t at = std::size_t(block.data() - file.data()) + *facts->orientationOffset;
    const std::size_t width = facts->orientationWidth;
    for (std::size_t i = 0; i < width; ++i) file[at + i] = 0;
    file[at + (facts->bigEndian ? width - 1 : 0)] = 1;
}

}  // namespace

bool LooksLikeJpeg(std::span<const std::uint8_t> file) {
    return file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF;
}

JpegTurnResult TurnJpegLosslessly(std::span<const std::uint8_t> file, int degrees, std::vector<std::uint8_t>& out,
                                  std::string& reason) {
    const int turn = degrees == 90 ? TJXOP_ROT90 : degrees == 180 ? TJXOP_ROT180 : degrees == 270 ? TJXOP_ROT270 : -1;
    if (turn < 0) {
        reason = "only quarter turns are lossless";
        return JpegTurnResult::Failed;
    }
    if (!LooksLikeJpeg(file) || file.size() > 0xFFFFFFFFu) {
        reason = "not a JPEG file";
        return JpegTurnResult::Failed;
    }
    std::unique_ptr<void, TjDeleter> tj(tjInitTransform());
    if (!tj) {
        reason = "the JPEG transform could not start";
        return JpegTurnResult::Failed;
    }
    int width = 0, height = 0, subsampling = -1, colourspace = 0;
    if (tjDecompressHeader3(tj.get(), file.data(), static_cast<unsigned long>(file.size()), &width, &height,
                            &subsampling, &colourspace) != 0) {
        reason = std::string("not a JPEG the lossless turn reads: ") + tjGetErrorStr2(tj.get());
        return JpegTurnResult::Failed;
    }
    if (subsampling < 0 || subsampling >= TJ_NUMSAMP) {
        reason = "its chroma layout is none the lossless turn knows";
        return JpegTurnResult::NotPerfect;
    }
    // The turn of the picture as shown: first the EXIF orientation, then the turn asked for.
    const auto facts = ReadExif(FindExifBlock(file));
    const int orientation = facts ? facts->orientation : 1;
    const int op = opOf(moveOf(turn) * moveOf(kOrientationOp[orientation]));

    const int mcuW = tjMCUWidth[subsampling], mcuH = tjMCUHeight[subsampling];
    const bool columnsOk = !needsWholeColumns(op) || width % mcuW == 0;
    const bool rowsOk = !needsWholeRows(op) || height % mcuH == 0;
    if (!columnsOk || !rowsOk) {
        reason = std::to_string(width) + " x " + std::to_string(height) + " pixels do not turn losslessly: the " +
                 (columnsOk ? "height" : "width") + " must be a multiple of " +
                 std::to_string(columnsOk ? mcuH : mcuW) + " (its blocks' size)";
        return JpegTurnResult::NotPerfect;
    }
    tjtransform transform{};
    transform.op = op;
    transform.options = TJXOPT_PERFECT;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int status = tjTransform(tj.get(), file.data(), static_cast<unsigned long>(file.size()), 1, &buffer, &size,
                                   &transform, 0);
    std::unique_ptr<unsigned char, TjFree> owned(buffer);
    if (status != 0 || !buffer || size == 0) {
        reason = std::string("the lossless turn failed: ") + tjGetErrorStr2(tj.get());
        return JpegTurnResult::Failed;
    }
    out.assign(buffer, buffer + size);
    if (orientation != 1) markUpright(out);
    return JpegTurnResult::Turned;
}

}  // namespace tessary::platform
