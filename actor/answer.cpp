// The GPT mindset's answer: one streamed chat request, its reply logged line by line as it
// arrives, then priced from the token counts of request and reply.
#include "actor/actor.h"

#include "answers/client.h"
#include "answers/closing.h"
#include "answers/result.h"
#include "answers/worker.h"
#include "runtime/call.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/text.h"
#include "runtime/values.h"

#include <optional>
#include <utility>

namespace actor {
namespace {

// The reply line that is being received and has not been logged yet. It is kept as its pieces,
// so a long line that arrives in many chunks is joined once, when it is logged.
class LineCache {
public:
    explicit LineCache(const runtime::Scope &scope) : scope_(scope) {}

    // A text with newlines completes the pending line, logs every line it completes, and keeps
    // the piece after its last newline pending. The pieces are whatever the text's `split` gives,
    // iterated as Python code would iterate them; without a first piece there is no line to
    // complete, which Python code reports as `parts[0]` does.
    void receive(nb::handle content) {
        if (!runtime::contains(content, newline_)) {
            append(content);
            return;
        }
        nb::object parts = content.attr("split")(newline_);
        nb::object previous;  // the latest piece after the first, logged once a later one comes
        bool first = true;
        for (nb::handle part : parts) {
            if (first) {
                append(part);
                log_pending();
                first = false;
                continue;
            }
            if (previous) log(previous);
            previous = nb::borrow(part);
        }
        if (first)
            runtime::raise(PyExc_IndexError, "%s index out of range",
                           Py_TYPE(parts.ptr())->tp_name);
        if (previous) append(previous);
    }

    // Logs the pending line, if there is one.
    void flush() {
        if (nb::len(pieces_) > 0) log_pending();
    }

private:
    // Only text joins the pending line, which Python code keeps as a str: anything else fails
    // as `line_cache += piece` would, before it is kept, so what was pending is still logged.
    void append(nb::handle piece) {
        if (!runtime::is_text(piece))
            runtime::raise(PyExc_TypeError, "can only concatenate str (not \"%s\") to str",
                           Py_TYPE(piece.ptr())->tp_name);
        if (nb::len(piece) > 0) pieces_.append(piece);
    }
    void log_pending() {
        nb::object line = nothing_.attr("join")(pieces_);
        pieces_ = runtime::new_list();
        log(line);
    }
    void log(nb::handle line) const { scope_.global<"logging">().attr("info")(line); }

    const runtime::Scope &scope_;
    nb::list pieces_ = runtime::new_list();
    nb::str newline_ = runtime::new_str("\n");
    nb::str nothing_ = runtime::new_str("");
};

// `encoding_for_model(model)` made in a worker thread of the asynchronous library that drives
// the answer, to await, while the model's tokenizer is not loaded in the process: loading its
// data takes a tenth of a second or more, which would hold the event loop. Nothing once it is
// loaded, or with no library driving the answer, and the caller fetches the tokenizer itself.
std::optional<nb::object> tokenizer_in_worker_thread(const runtime::Scope &scope,
                                                     nb::handle encoding_for_model,
                                                     nb::handle model) {
    nb::object shared = nb::module_::import_("vemo_actor_openai._answers");
    if (!runtime::truthy(shared.attr("tokenizer_aside")(model))) return std::nullopt;
    runtime::WorkerCall worker;
    return answers::start_in_worker_thread(
        worker, scope,
        nb::module_::import_("functools")
            .attr("partial")(shared.attr("load_tokenizer"), encoding_for_model, model));
}

nb::object token_cost(nb::handle price, nb::handle encoding, nb::handle text) {
    nb::int_ tokens(nb::len(encoding.attr("encode")(text)));
    return price * tokens / nb::int_(1000);
}

// A compatible service that ignores `stream` answers with one whole completion, in which the
// client library finds no stream event. Taken as an empty reply it would pass for a success,
// billed for the request alone, so a stream of the client library, which reads an HTTP response,
// that gave no chunk fails the answer and says what the service sent instead. Any other stream (a
// stand-in's) that gives no chunk is a reply without text: the answer goes on to the empty reply.
void refuse_response_without_events(nb::handle streamed_result) {
    nb::object openai = nb::module_::import_("openai");
    if (!runtime::is_instance(streamed_result, openai.attr("AsyncStream"))) return;
    nb::object response = streamed_result.attr("response");
    nb::object message = runtime::new_str(
                             "the model service answered the streamed chat request without a "
                             "single stream event (content type {!r})")
                             .format(response.attr("headers").attr("get")("content-type"));
    nb::object error = openai.attr("APIResponseValidationError")(response, nb::none(),
                                                                 nb::arg("message") = message);
    runtime::raise_again(error);
}

}  // namespace

runtime::Task answer(runtime::Scope scope, nb::handle self, nb::handle profile, nb::handle prompt,
                     nb::handle context, runtime::DroppedKeywords) {
    if (std::optional<nb::object> help = answers::need_help(scope, self)) co_return *help;

    // Answers started together wait here for a place before they make their clients, so that
    // no more of them connect at once than the client library's pool would let one client.
    answers::Admission admission;
    if (std::optional<nb::object> wait = admission.enter()) co_await std::move(*wait);

    // The client is closed however the answer ends, so its connections do not outlive it.
    runtime::Held<> aclient;
    if (std::optional<nb::object> made_aside = answers::async_client_in_worker_thread(scope))
        aclient = co_await std::move(*made_aside);
    else
        aclient = answers::make_async_client(scope);
    answers::ClientClosing closing(aclient);
    // What arrived of a line that an error or a cancellation cut short is logged all the same.
    LineCache line_cache(scope);
    nb::object result;
    try {
        auto [built_request, built_message] = runtime::unpack_pair(
            self.attr("_build_request")(nb::arg("system") = profile, nb::arg("message") = prompt,
                                        nb::arg("context") = context));

        // Prices and tokenizer are settled before anything is sent, so an unknown model fails
        // before a reply is paid for, not after it has streamed in.
        nb::object model = self.attr("model");
        nb::object model_setting = model_prices(self, model);
        nb::object price_in = model_setting["in"];
        nb::object price_out = model_setting["out"];
        nb::object encoding_for_model = scope.global<"tiktoken">().attr("encoding_for_model");
        nb::object encoding;
        if (std::optional<nb::object> loading =
                tokenizer_in_worker_thread(scope, encoding_for_model, model))
            encoding = co_await std::move(*loading);
        else
            encoding = encoding_for_model(model);

        nb::list total_messages = runtime::new_list();
        runtime::Held<nb::dict> request = runtime::new_dict();
        request["model"] = model;
        request["messages"] = built_request;
        request["stream"] = true;
        runtime::Held create(aclient.attr("chat").attr("completions").attr("create"));
        runtime::Held streamed_result =
            co_await runtime::call_with_keywords(create, request, self.attr("extra_params"));

        nb::object finished_reason = runtime::new_str("");
        bool streamed = false;
        runtime::AsyncIterator chunks(streamed_result);
        while (std::optional<nb::object> chunk = co_await chunks.next()) {
            streamed = true;
            nb::object choices = chunk->attr("choices");
            if (nb::len(choices) == 0) continue;  // usage reports carry no reply text
            nb::object choice = choices[0];
            nb::object chunk_message = choice.attr("delta");
            nb::object content = chunk_message.attr("content");
            if (runtime::truthy(content)) {
                total_messages.append(chunk_message);
                line_cache.receive(content);
                // Some compatible services send the finish reason with the last text.
                nb::object reason = choice.attr("finish_reason");
                if (!reason.is_none()) finished_reason = reason;
            } else {
                finished_reason = choice.attr("finish_reason");
                line_cache.flush();
            }
        }
        if (!streamed) refuse_response_without_events(streamed_result);
        line_cache.flush();  // the last line, when no chunk without text followed it

        nb::list contents = runtime::new_list();
        for (nb::handle message : total_messages) contents.append(message.attr("content"));
        nb::object full_reply_content = runtime::new_str("").attr("join")(contents);

        nb::object input_cost = token_cost(price_in, encoding, built_message);
        nb::object output_cost = token_cost(price_out, encoding, full_reply_content);
        result = nb::make_tuple(full_reply_content,
                                answers::result_record(finished_reason, input_cost + output_cost));
    } catch (...) {
        closing.fail();
    }
    try {
        line_cache.flush();
    } catch (...) {
        closing.fail();
    }
    co_await closing.finish();
    co_return closing.result(std::move(result));
}

}  // namespace actor
