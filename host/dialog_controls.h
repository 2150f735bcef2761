// What a script does to the controls of a dialog, as a person would with the
// mouse: click a button, check box or radio button, pick an entry of a combo
// box, list or grid, and read what the controls show. A control is named by
// its object name or its caption (without the "&" of its access key);
// "PARENT/CHILD" looks for CHILD inside the control named PARENT (the radio
// buttons of one group, say).
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace cvhost {

// The control of that name inside root, or nullptr.
QWidget* FindControl(QWidget* root, const std::string& name);

// Clicks the button, check box or radio button; the result line to print.
std::string ClickControl(QWidget* root, const std::string& name);
// "NAME:TEXT": selects the entry TEXT of a combo box (as chosen by the user),
// list or grid (the row whose first cell is TEXT); the result line to print.
std::string PickInControl(QWidget* root, const std::string& what);
// One line per control inside the one named (the whole root when empty):
// grids and lists with their rows, combo boxes, check boxes, radio buttons,
// buttons, group boxes and labels, with their state.
std::vector<std::string> DescribeControls(QWidget* root, const std::string& name);

}  // namespace cvhost
