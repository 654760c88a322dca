-- Fold duplicate texts into their oldest copy first, or the unique index cannot be built.
UPDATE chunked_text_entries
SET text_id = (
    SELECT MIN(same.text_id)
    FROM chunked_text_index AS this
    JOIN chunked_text_index AS same ON same.text = this.text
    WHERE this.text_id = chunked_text_entries.text_id
)
WHERE text_id IN (SELECT text_id FROM chunked_text_index);

DELETE FROM chunked_text_index
WHERE text_id NOT IN (SELECT MIN(text_id) FROM chunked_text_index GROUP BY text);

CREATE UNIQUE INDEX idx_chunked_text_index_text ON chunked_text_index(text);
