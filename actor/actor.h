// Module `actor`: the GPT mindset and actor.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/module.h"

namespace actor {

namespace nb = nanobind;

// Creates the GPT mindset class of the module being loaded.
nb::object make_gpt_mindset(runtime::Module &module);

// `self.model_table[model]`: the prices and token budget of `model`. A model the table lacks
// fails with the lookup's own KeyError, with a note on how to price it.
nb::object model_prices(nb::handle self, nb::handle model);

// The answer operation of the GPT mindset: one streamed chat request, logged line by line. The
// keyword options it is given are accepted and dropped (the request options are the mindset's).
runtime::Task answer(runtime::Scope scope, nb::handle self, nb::handle profile, nb::handle prompt,
                     nb::handle context, runtime::DroppedKeywords);

// Creates the GPT actor class of the module being loaded; `GptMindset` must be bound already.
nb::object make_gpt_actor(runtime::Module &module);

}  // namespace actor
