// Owners for libheif objects, shared by the HEIF codec and its test fixtures.
#pragma once

#include <libheif/heif.h>

#include <memory>

namespace korvello::metadata::heif {

struct ContextFree {
    void operator()(heif_context* c) const noexcept { heif_context_free(c); }
};
struct HandleRelease {
    void operator()(heif_image_handle* h) const noexcept { heif_image_handle_release(h); }
};
struct ImageRelease {
    void operator()(heif_image* i) const noexcept { heif_image_release(i); }
};
struct EncoderRelease {
    void operator()(heif_encoder* e) const noexcept { heif_encoder_release(e); }
};
struct DecodingOptionsFree {
    void operator()(heif_decoding_options* o) const noexcept { heif_decoding_options_free(o); }
};
struct EncodingOptionsFree {
    void operator()(heif_encoding_options* o) const noexcept { heif_encoding_options_free(o); }
};
struct NclxFree {
    void operator()(heif_color_profile_nclx* n) const noexcept { heif_nclx_color_profile_free(n); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleRelease>;
using ImagePtr = std::unique_ptr<heif_image, ImageRelease>;
using EncoderPtr = std::unique_ptr<heif_encoder, EncoderRelease>;
using DecodingOptionsPtr = std::unique_ptr<heif_decoding_options, DecodingOptionsFree>;
using EncodingOptionsPtr = std::unique_ptr<heif_encoding_options, EncodingOptionsFree>;
using NclxPtr = std::unique_ptr<heif_color_profile_nclx, NclxFree>;

}  // namespace korvello::metadata::heif
