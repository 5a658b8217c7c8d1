#pragma once
// The language of the error texts that shared code makes (files, programs,
// YAML): the language of the command that shows them, never the locale's.
// The console commands speak Spanish (the default); DDNS speaks English and
// says so at its start. A text of the system's C library (strerror) follows
// the locale, which Qt takes from the environment: a Spanish locale would
// turn half of an English line Spanish, so those texts come from here.

#include <string>

namespace veltra {

enum class MessageLanguage { Spanish, English };

void set_message_language(MessageLanguage language);
MessageLanguage message_language();

// `en` or `es`, as the messages' language says.
const char* say(const char* en, const char* es);

// The text of a system error number (errno) in the messages' language.
std::string system_error_text(int error);

}  // namespace veltra
