// The loader's hook into the PNG decoder: file loads are read straight from the open file.
#include "formats/decoders.h"
#include "formats/parsers.h"
#include "formats/png/png_parser.h"
#include "base/load_error.h"

namespace tessary {

DecodeResult DecodePng(const PngRequest& request) {
    platform::LoadErrorScope notes;
    cPNGparser parser;
    const bool recognised =
        request.fd >= 0
            ? parser.LoadFile(request.fd, request.fileName, request.host, request.gdiToken)
            : parser.LoadStream(request.stream, request.host, request.streamOffset, request.streamLength, request.gdiToken);
    DecodeResult result = ResultByClaim(recognised, request.host, notes.Take());
    result.report = parser.ErrorReport();
    return result;
}

}  // namespace tessary
