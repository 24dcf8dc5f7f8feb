#pragma once

#include <QString>

class QFileDialog;
class QWidget;

// The main window's open dialog `cd`: title and filter as the layout gives
// them, wide enough that its columns show whole, and no history written
// into the toolkit's per-user settings file.
QFileDialog* makeOpenDialog(QWidget* owner);

// Before each showing: the folder of the file picked last, that file selected.
void prepareOpenDialog(QFileDialog* cd, const QString& lastFile);
