// The GPT mindset: its model table, its constructor and the builder of chat requests.
#include "actor/actor.h"

#include "answers/result.h"
#include "runtime/class.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/text.h"
#include "runtime/values.h"

#include <initializer_list>

namespace actor {
namespace {

using runtime::Definition;
using runtime::Keywords;
using runtime::Scope;

// Prices per 1000 tokens of request ("in") and reply ("out"), and the model's token budget.
nb::dict model_table() {
    // The prices are per 1000 tokens, and token is the model's token budget.
    struct Model {
        const char *name;
        double in, out;
        int token;
    };
    static constexpr Model models[] = {
        {"gpt-3.5-turbo", 0.0015, 0.002, 4000},
        {"gpt-3.5-turbo-16k", 0.003, 0.004, 16000},
        {"gpt-4", 0.03, 0.06, 8000},
        {"gpt-4-32k", 0.06, 0.12, 32000},
    };
    // The dict is made when the class is made and lives on the class, so every instance shares it
    // until one sets its own model_table. With gpt-4, a 500-token request costs 0.03 * 500 / 1000
    // = 0.015.
    nb::dict table = runtime::new_dict();
    for (const Model &model : models) {
        nb::dict setting = runtime::new_dict();
        setting["in"] = model.in;
        setting["out"] = model.out;
        setting["token"] = model.token;
        table[model.name] = setting;
    }
    return table;
}

// What a KeyError for a model the table lacks adds: where the prices come from, and the two ways
// to price another model, so the traceback itself shows the way on.
nb::object missing_model_note(nb::handle self, nb::handle model) {
    // Doubled braces are literal braces in str.format; {0} is the class name and {1!r} is the
    // model's repr.
    return runtime::new_str(
               "this {0}'s model_table has no {1!r}; to price it (per 1,000 tokens), give a "
               "table that has it, on a subclass: model_table = {{**{0}.model_table, {1!r}: "
               "{{'in': ..., 'out': ..., 'token': ...}}}}, or on this mindset alone: "
               "mindset.model_table = {{**mindset.model_table, {1!r}: {{...}}}}")
        .format(self.type().attr("__name__"), model);
}

nb::dict chat_message(const char *role, nb::handle content) {
    nb::dict message = runtime::new_dict();
    message["role"] = role;
    message["content"] = content;
    return message;
}

// The flat request text, kept as its lines and joined once at the end. Each extension checks
// its pieces as Python's `built_message += "\n" + user + "\n" + assistant` would, so a value
// that is not text fails where the concatenation would, before later entries are read.
class FlatText {
public:
    // The start is the system text, which is only checked when the first extension comes.
    explicit FlatText(nb::handle start) { lines_.append(start); }

    void extend(std::initializer_list<nb::handle> pieces) {
        for (nb::handle piece : pieces)
            if (!runtime::is_text(piece))
                runtime::raise(PyExc_TypeError, "can only concatenate str (not \"%s\") to str",
                               Py_TYPE(piece.ptr())->tp_name);
        // Pieces are checked before the start, matching Python, which evaluates the right side of
        // += first. The start needs checking only while it is alone, since any later line was
        // added after it passed.
        nb::handle start = lines_[0];
        if (nb::len(lines_) == 1 && !runtime::is_text(start))
            runtime::raise(PyExc_TypeError, "unsupported operand type(s) for +=: '%s' and 'str'",
                           Py_TYPE(start.ptr())->tp_name);
        // Nothing is appended until every piece has passed, so a failing extension leaves the
        // lines as they were.
        for (nb::handle piece : pieces) lines_.append(piece);
    }

    // For system "S", one dialog ("U", "A") and message "M", the result is "S\nU\nA\nM".
    nb::object join() const { return runtime::new_str("\n").attr("join")(lines_); }

private:
    nb::list lines_ = runtime::new_list();
};

nb::object build_request(const Scope &, nb::handle, nb::handle system, nb::handle message,
                         nb::handle context) {
    // Messages go in order: system, then user and assistant for each dialog, then the final user
    // message.
    nb::list built_request = runtime::new_list();
    built_request.append(chat_message("system", system));
    FlatText built_message(system);

    // Only truthiness is tested, so None or an empty list means no dialogs.
    nb::object dialogs = runtime::truthy(context) ? nb::borrow(context) : runtime::new_list();
    for (nb::handle dialog : dialogs) {
        // A dialog without "user" or "assistant" raises KeyError from the lookup. The user message
        // is already appended when the assistant is read.
        nb::object user = dialog["user"];
        built_request.append(chat_message("user", user));
        nb::object assistant = dialog["assistant"];
        built_request.append(chat_message("assistant", assistant));
        built_message.extend({user, assistant});
    }
    built_request.append(chat_message("user", message));
    // With no context this is the first extension, so a system text that is not text fails here.
    built_message.extend({message});

    // The answer sends the list and tokenizes the joined text to price the request.
    return nb::make_tuple(built_request, built_message.join());
}

nb::object initialise(const Scope &scope, nb::handle self, nb::handle model, Keywords options) {
    // The same keyword options go to the base __init__ and are kept as extra_params, which the
    // answer passes to the chat request.
    scope.super(self).attr("__init__")(**options.items);
    // The model is not checked against model_table here; an unknown model fails only when an
    // answer prices it.
    self.attr("model") = model;
    self.attr("extra_params") = options.items;
    return nb::none();
}

const Definition build_request_definition{
    .name = "_build_request",
    .signature =
        {.parameters = {{"cls"}, {"system", "str"}, {"message", "str"}, {"context", "list", true}}},
};

const Definition initialise_definition{
    .name = "__init__",
    .signature = {.parameters = {{"self"}, {"model", "str"}}, .var_keyword = "kwargs"},
    .calls_super = true,
};

const Definition answer_definition{
    .name = "answer",
    .doc =
        "Answer the question with given parameters\n"
        "\n"
        "        Args:\n"
        "            profile: System Roles\n"
        "            prompt: message to be sent\n"
        "            context: chat context\n"
        "            **kwargs: other parameters\n"
        "        ",
    .signature = answers::answer_signature(),
};

const char *const mindset_doc =
    "Answers a prompt with a chat model: one streamed chat-completion request, every line of\n"
    "the reply logged as it completes, and the exchange priced from `model_table`.";

}  // namespace

nb::object model_prices(nb::handle self, nb::handle model) {
    // model_table is read through self, so an instance's own table overrides the class's.
    nb::object table = self.attr("model_table");
    try {
        return table[model];
    } catch (nb::python_error &error) {
        // Only a KeyError gets the note; add_note exists on exceptions from Python 3.11.
        if (error.matches(PyExc_KeyError))
            error.value().attr("add_note")(missing_model_note(self, model));
        // The same exception is rethrown, now carrying the note, and any other error passes
        // unchanged.
        throw;
    }
}

nb::object make_gpt_mindset(runtime::Module &module) {
    return runtime::make_class("GptMindset", module.get("Mindset"), module.globals(),
                               [](runtime::ClassBody &body) {
                                   body.set("__doc__", runtime::new_str(mindset_doc));
                                   body.set("model_table", model_table());
                                   // _build_request is a class method and ignores its class
                                   // argument.
                                   body.class_method<&build_request>(build_request_definition);
                                   body.method<&initialise>(initialise_definition);
                                   body.coroutine<&answer>(answer_definition);
                               });
}

}  // namespace actor
