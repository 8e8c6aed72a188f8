// Trigger modes of the hyperspectral camera. Here: the stored mode that the snapshot metadata carries.
#pragma once

// PhotoMode of table "trigger" in the configuration database; -1 when the database cannot be opened
// or the item is missing (both logged).
int getTriggerMode();
