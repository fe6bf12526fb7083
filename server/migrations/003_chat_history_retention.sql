-- A player's chat history keeps its newest 500 lines, all a login replays.
-- Each line gets its place in its owner's history, so that the writer drops
-- the line 500 places back with one index step.
DELETE FROM chat_history WHERE id IN (
    SELECT id FROM (
        SELECT id, row_number() OVER (PARTITION BY owner ORDER BY id DESC) AS newer FROM chat_history
    ) WHERE newer > 500
);
ALTER TABLE chat_history ADD COLUMN place INTEGER NOT NULL DEFAULT 0;
UPDATE chat_history SET place = ranked.n
    FROM (SELECT id, row_number() OVER (PARTITION BY owner ORDER BY id) AS n FROM chat_history) AS ranked
    WHERE ranked.id = chat_history.id;
CREATE INDEX chat_owner_place ON chat_history (owner, place);
