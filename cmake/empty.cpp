// Placeholder so the front-end library has a source before the front end exists.
