// The toolkit's own texts that a person meets in the windows: the context
// menus of text boxes and scroll bars. Windows words them in the language of
// its interface; the toolkit ships only English ones, so the client gives them
// in Russian.
#pragma once

namespace tessaline {

// Once per application object; later calls do nothing.
void installNativeTexts();

}  // namespace tessaline
