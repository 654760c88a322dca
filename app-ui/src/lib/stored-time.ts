// The database's own text form of a moment at whole seconds ("2025-01-31T12:00:00+00:00", the
// moment's second, rounded down). Range conditions written in it compare as the stored texts
// do, so they select what they mean and can use the tables' timestamp indexes.
export const storedSecond = (ms: number) => `${new Date(Math.floor(ms / 1000) * 1000).toISOString().slice(0, 19)}+00:00`;
