#pragma once
// The main window of the control panel.
