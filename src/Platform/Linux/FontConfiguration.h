#pragma once

// Reads the desktop's font configuration on a pool thread. Qt's font database reads it when
// the first text is laid out, parsing the configuration files on the main thread while the
// window waits; read ahead, it finds the configuration loaded. Either reading may come first:
// the font configuration keeps the first one made.
void readFontConfigurationAhead();
