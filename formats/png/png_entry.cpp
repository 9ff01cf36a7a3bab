// The loader's hook into the PNG decoder: file loads are read straight from the open file.
#include "formats/decoders.h"
#include "formats/png/png_parser.h"

namespace tessary {

bool DecodePng(PngRequest& request) {
    cPNGparser parser;
    const bool recognised =
        request.fd >= 0
            ? parser.LoadFile(request.fd, request.fileName, request.host, request.gdiToken)
            : parser.LoadStream(request.stream, request.host, request.streamOffset, request.streamLength, request.gdiToken);
    request.errorReport = parser.ErrorReport();
    return recognised;
}

}  // namespace tessary
