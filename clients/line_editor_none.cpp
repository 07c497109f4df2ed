// The console clients built without the line-editing library: lines are read as typed.
#include "clients/line_editor.h"

bool start_line_editor(std::span<const std::string_view>, bool)
{
    return false;
}

void stop_line_editor() {}

int editor_signal_fd()
{
    return -1;
}

void take_editor_signals() {}

Typed read_edited_key(std::string_view&)
{
    return Typed::END;
}

void show_edit_prompt() {}

void lift_edit_line() {}

bool read_edited_line(std::string_view&)
{
    return false;
}
