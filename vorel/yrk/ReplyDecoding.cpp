/*
 * Maps the non-zero completion code of a reply header to its qam exception; the text carries the
 * code and the header's message or a fixed fallback.
 */
#include "vorel/yrk/ReplyDecoding.h"

namespace vorel::yrk {

void throwCompletionCode(const vek::qam::yrk::rr::ReplyHeader& header) {
    const int code = header.code();
    std::string text =
        "Code:" + std::to_string(code) + " Message:" + (header.has_message() ? header.message() : "Unknown error message");
    // Example: code 9 with message bad gives HashMismatchException("Code:9 Message:bad").
    switch (code) {
        case 7:
            vek::qam::throw_exception(vek::qam::UnhandledRemoteException(text));
        case 8:
            vek::qam::throw_exception(vek::qam::DataEntityNullException(text));
        case 9:
            vek::qam::throw_exception(vek::qam::HashMismatchException(text));
        default:
            vek::qam::throw_exception(vek::qam::QamException(text));
    }
}

}  // namespace vorel::yrk
