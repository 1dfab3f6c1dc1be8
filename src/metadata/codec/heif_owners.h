// Owners for libheif objects, shared by the HEIF codec and its test fixtures.
#pragma once

#include "support/fd.h"

#include <libheif/heif.h>

#include <memory>

namespace korvello::metadata::heif {

using ContextPtr = std::unique_ptr<heif_context, support::Deleter<&heif_context_free>>;
using HandlePtr = std::unique_ptr<heif_image_handle, support::Deleter<&heif_image_handle_release>>;
using ImagePtr = std::unique_ptr<heif_image, support::Deleter<&heif_image_release>>;
using EncoderPtr = std::unique_ptr<heif_encoder, support::Deleter<&heif_encoder_release>>;
using DecodingOptionsPtr =
    std::unique_ptr<heif_decoding_options, support::Deleter<&heif_decoding_options_free>>;
using EncodingOptionsPtr =
    std::unique_ptr<heif_encoding_options, support::Deleter<&heif_encoding_options_free>>;
using NclxPtr =
    std::unique_ptr<heif_color_profile_nclx, support::Deleter<&heif_nclx_color_profile_free>>;

}  // namespace korvello::metadata::heif
