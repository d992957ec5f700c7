/*
 * Asks an external endpoint to approve a stored file, and supplies the steps of ingest that do not
 * depend on the store type. Uploaded bytes go through validation and optional preprocessing before
 * they are stored; the approval request follows, streaming the file back out of the store. Each
 * stage returns a Result, and a failure ends the stage early with its cause wrapped in Error.
 */
#include "ingest/ingest.h"

#include <string>

#include "future/future.h"

namespace vex::ingest {

boost::asio::awaitable<Result<void, Error>> external_validation(const http_client::Client& client,
                                                                const config::Url& url,
                                                                std::uint64_t timeout,
                                                                MediaType media_type,
                                                                store::IoStream body) {
  // The body goes out as the store reads it; a streamed body cannot be sent again, so a
  // redirect is an answer like any other (and not an approval).
  http_client::BodyStream sent = stream::map_err(std::move(body), [](IoError e) { return DynError(std::move(e)); });
  http_client::RequestBuilder request = client.post(url.str());
  request.follow_redirects(false).header("Content-Type", media_type.to_string());
  request.body(stream::send_stream(std::move(sent)));
  auto span = VEX_SPAN(trace::Level::Info, kIngestTarget, "external-validation");
  auto send = std::move(request).send();
  auto timed = with_timeout(trace::instrument(std::move(span), std::move(send)),
                            std::chrono::seconds(timeout));
  // Two layers of failure: the outer Result says whether the time ran out, the inner one whether
  // the client could complete the request. Both become RequestMiddleware, while an answer that
  // does not approve becomes FailedExternalValidation, so callers can tell an unreachable endpoint
  // from a refusal.
  Result<Result<http_client::Response, http_client::ClientError>, Elapsed> sent_result =
      co_await with_metrics(std::move(timed), "vexilo.ingest.external-validation");
  if (!sent_result.has_value()) {
    co_return Err(Error(kind::RequestMiddleware{DynError(std::move(sent_result).error())}));
  }
  if (!sent_result.value().has_value()) {
    co_return Err(Error(kind::RequestMiddleware{DynError(std::move(sent_result.value()).error())}));
  }
  unsigned status = sent_result.value().value().status();
  // For example, 204 approves, while 302 and 500 are refused.
  if (status < 200 || status > 299) co_return Err(Error(kind::FailedExternalValidation{}));
  co_return Result<void, Error>();
}

namespace detail {

InternalFormat png_format() { return InternalFormat::image(ImageFormat::Png); }

store::IoStream into_io_stream(UploadStream stream) {
  return stream::map_err(std::move(stream),
                         [](Error e) { return IoError::other(e.root_cause().message()); });
}

boost::asio::awaitable<Result<validate::Validated, Error>> validate_and_preprocess(
    std::shared_ptr<TmpDir> tmp_dir, Bytes bytes, std::shared_ptr<const config::ConfigFile> config) {
  // The reference stays valid across the suspensions below because the coroutine holds its own
  // shared_ptr to the configuration.
  const config::Media& media = config->media;
  Result<validate::Validated, Error> validated = co_await validate::validate_bytes(
      tmp_dir, std::move(bytes), validate::Validations{media.image, media.animation, media.video},
      media.process_timeout);
  if (!validated.has_value()) co_return validated;
  auto steps = media.preprocess_steps_view();
  std::optional<ProcessableFormat> processable = validated.value().format.processable_format();
  // With no steps configured, or a format that has no processable form, the validated read is
  // passed on unconsumed.
  if (!steps || !processable) co_return validated;

  Result<processor::Chain, Error> chain = processor::build_chain(*steps, processable->file_extension());
  if (!chain.has_value()) co_return Err(std::move(chain).error());
  // Animations and still images have separate quality settings, so the variant decides which is
  // asked. The else branch relies on the variant holding an ImageFormat whenever it holds no
  // AnimationFormat; std::get throws otherwise.
  std::optional<std::uint8_t> quality;
  if (const auto* anim = std::get_if<AnimationFormat>(&processable->value)) {
    quality = config::AnimationQuality::quality_for(media.animation, *anim);
  } else {
    quality = config::ImageQuality::quality_for(media.image, std::get<ImageFormat>(processable->value));
  }
  // Input and output format are the same, so preprocessing never changes the format that
  // validation reported.
  Result<magick::ConversionRead, MagickError> processed = co_await magick::process_image_stream_read(
      std::move(tmp_dir), std::move(validated.value().read), std::move(chain.value().args),
      *processable, *processable, quality, media.process_timeout);
  if (!processed.has_value()) co_return Err(Error(std::move(processed).error()));
  // Only the read was moved out of validated, so its format is still intact here and goes on with
  // the processed bytes.
  co_return validate::Validated{validated.value().format,
                                validate::ValidatedRead(std::move(processed).value())};
}

// Takes references and builds the field texts at once, because the caller moves both values into
// the ingest coroutine right afterwards. A null directory or an absent alias is logged as None.
trace::Span ingest_span(const std::shared_ptr<TmpDir>& tmp_dir,
                        const std::optional<Alias>& declared_alias) {
  return VEX_SPAN(trace::Level::Info, kIngestTarget, "ingest",
                  {"tmp_dir", tmp_dir ? tmp_dir->log_form() : std::string("None")},
                  {"declared_alias", declared_alias ? "Some(" + declared_alias->log_form() + ")"
                                                    : std::string("None")});
}

}  // namespace detail

}  // namespace vex::ingest
